// Names as reports and progress lines show them. A name with control
// characters could move the cursor, clear a line or write a line of its own
// on the user's terminal (a file named ESC "[2K" and a fake summary), so it
// is shown as `ls` shows names on a terminal in its shell-escape style: in
// single quotes, with each run of control characters taken out of the
// quotes as $'...' with C escapes, for example
//
//   new<LF>line.scene  ->  'new'$'\n''line.scene'
//   it's<TAB>          ->  'it'\''s'$'\t'
//
// which a shell also reads back as the name. A name without control
// characters is shown as it always was, since scripts match the messages.
// Nothing here allocates, so that a report can still tell of a lack of
// memory: the caller gives the room, a buffer of quoted_room() bytes.

#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace scenetrim {

// How many bytes the quoted form of a name of `size` bytes may take at most.
// The longest form comes of control bytes and single quotes in turn, each
// control byte a run of its own: a quote after a run is \'' and the control
// byte after it '$'\ooo' , 11 bytes for the two. An odd byte left over, the
// first control byte, takes 9 with the opening quote (''$'\ooo'); an even
// name has only the opening and closing quotes to add, 2 bytes. A clean
// name's 'NAME' is never longer. Names are paths, so `size` is far below
// where this could overflow.
constexpr std::size_t quoted_room(std::size_t size) { return size / 2 * 11 + (size % 2 == 1 ? 9 : 2); }

// The name inside a message's quotes: "'" NAME "'" for a clean name; the
// shell-escape form, quotes and all, for one with control characters. The
// view is into `room`, which must hold quoted_room(name.size()) bytes.
std::string_view quoted(std::string_view name, std::span<char> room);

// The name at the head of the reason line ("NAME: reason"): NAME itself when
// clean, untouched and with `room` unused, else the same shell-escape form as
// quoted() gives. So one room serves both calls for the same name: the
// second writes nothing, or the same bytes again. `room` must hold
// quoted_room(name.size()) bytes either way.
std::string_view shown(std::string_view name, std::span<char> room);

// Whether the name holds a control character: a byte below 0x20, or 0x7f.
bool has_control(std::string_view name);

}  // namespace scenetrim
