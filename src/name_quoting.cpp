#include "name_quoting.h"

#include <algorithm>
#include <cassert>

namespace scenetrim {

namespace {

// The bytes below 0x20 and DEL. A NUL cannot be in a name, but would be
// escaped too. Bytes of 0x80 and above are left as they are: whether they
// print is for the terminal's locale to decide (in UTF-8 they make up the
// letters of names such as "grün"), and scripts match UTF-8 names as they
// are.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Writes forward through a room that quoted_room() sized.
class Writer {
 public:
  explicit Writer(std::span<char> room) : start_(room.data()), at_(room.data()) {}

  void put(std::string_view text) { at_ = std::copy(text.begin(), text.end(), at_); }
  void put(char c) { *at_++ = c; }

  // A control byte as $'...' holds it: the C escape where it has one, as
  // \a \b \t \n \v \f \r, else three octal digits (ESC is \033, DEL \177).
  void put_escape(char c) {
    constexpr std::string_view named = "abtnvfr";  // '\a' (7) to '\r' (13)
    const auto byte = static_cast<unsigned char>(c);
    put('\\');
    if (byte >= '\a' && byte <= '\r') {
      put(named[byte - '\a']);
      return;
    }
    put(static_cast<char>('0' + (byte >> 6)));
    put(static_cast<char>('0' + ((byte >> 3) & 7)));
    put(static_cast<char>('0' + (byte & 7)));
  }

  [[nodiscard]] std::string_view written() const { return {start_, at_}; }

 private:
  char* start_;
  char* at_;
};

// The shell-escape form. It opens a single quote at once, and after a run of
// control characters reopens one only for a byte that is not a quote, as ls
// does: so a name that begins with a control character begins '' , one that
// ends with one ends with its $'...', and a quote right after a run is
// written \'' rather than '\'' . (ls of coreutils 9.1 departs from this
// for a name with a single quote that ends with a control character: it adds
// an empty '' in front, or, when the name begins with a control character as
// well, gives a form that a shell reads back as another name. The form here
// reads back as the name in every case.)
std::string_view shell_escaped(std::string_view name, std::span<char> room) {
  Writer out(room);
  out.put('\'');
  bool inside = true;  // within single quotes
  for (std::size_t i = 0; i < name.size();) {
    if (is_control(name[i])) {
      out.put(inside ? "'$'" : "$'");
      for (; i < name.size() && is_control(name[i]); ++i) {
        out.put_escape(name[i]);
      }
      out.put('\'');
      inside = false;
      continue;
    }
    if (name[i] == '\'') {
      out.put(inside ? "'\\''" : "\\''");
    } else {
      if (!inside) {
        out.put('\'');
      }
      out.put(name[i]);
    }
    inside = true;
    ++i;
  }
  if (inside) {
    out.put('\'');
  }
  return out.written();
}

}  // namespace

bool has_control(std::string_view name) { return std::any_of(name.begin(), name.end(), is_control); }

std::string_view quoted(std::string_view name, std::span<char> room) {
  assert(room.size() >= quoted_room(name.size()) && "room of quoted_room(name.size()) bytes");
  if (has_control(name)) {
    return shell_escaped(name, room);
  }
  Writer out(room);
  out.put('\'');
  out.put(name);
  out.put('\'');
  return out.written();
}

std::string_view shown(std::string_view name, std::span<char> room) {
  assert(room.size() >= quoted_room(name.size()) && "room of quoted_room(name.size()) bytes");
  return has_control(name) ? shell_escaped(name, room) : name;
}

}  // namespace scenetrim
