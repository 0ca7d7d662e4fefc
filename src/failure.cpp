// The words of every report; the rules are in failure.h.

#include "failure.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "name_quoting.h"
#include "places.h"

namespace scenetrim {
namespace {

// A report being worded into a room that holds the longest one: two names,
// each quoted twice, and the words around them.
class Text {
 public:
  explicit Text(std::span<char> room) : room_(room) {}
  template <typename... Parts>
  Text& add(const Parts&... parts) {
    (add_one(parts), ...);
    return *this;
  }
  // A name inside a message's quotes, quoted where it holds control
  // characters, and at the head of the reason line.
  Text& quoted(std::string_view name) { return add_one(scenetrim::quoted(fitting(name), name_room())); }
  Text& shown(std::string_view name) { return add_one(scenetrim::shown(fitting(name), name_room())); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  Text& add_one(std::string_view part) {
    const std::size_t taken = std::min(part.size(), room_.size() - size_);
    std::memmove(room_.data() + size_, part.data(), taken);  // a quoted name is made in the same room
    size_ += taken;
    return *this;
  }
  // A name no path can be (an operand of 128 KiB) is shown by the start
  // that fits, cut where it quotes in a quarter of the room.
  [[nodiscard]] std::string_view fitting(std::string_view name) const {
    std::size_t size = name.size();
    while (quoted_room(size) > room_.size() / 4) {
      size = size / 2;
    }
    return {name.data(), size};
  }
  // What is left of the room past half of it, where a quoted name is made
  // before it is added to the first half.
  std::span<char> name_room() {
    assert(size_ <= room_.size() / 2 && "the words of a report fit half its room");
    return room_.subspan(room_.size() / 2);
  }

  std::span<char> room_;
  std::size_t size_ = 0;  // the bytes worded, from the room's start
};
static_assert(report_room / 4 >= quoted_room(shown_room),
              "a report's room holds every name a path or a copy's name can be, quoted twice, and its words");

}  // namespace

std::size_t word_failure(const FailureReport& report, std::string_view program, std::span<char> room) {
  const std::string_view path = report.path;
  Text text(room);
  std::string_view refusal;  // a file refused: what follows its name
  std::string_view verb;     // a failed call: what could not be done
  switch (report.failure) {
    case Failure::none:
      return 0;
    case Failure::usage:
      return text.add("Usage: ", program, " infile outfile\n\n").size();
    case Failure::extra_operand:
      text.add("Usage: ", program, " infile outfile\n\n", "ERROR: scenetrim takes two operands; extra operand ");
      return text.quoted(path).add("\n").size();
    case Failure::batch_usage:
      text.add("Usage: ", program, " infile outfile\n       ", program, batch_operands, "\n", "ERROR: scenetrim ",
               report.other);
      if (!path.empty()) {
        text.add(" ").quoted(path);
      }
      return text.add("\n").size();
    case Failure::not_regular:
      refusal = " is not a regular file\n";
      break;
    case Failure::hard_links:
      refusal = " has other hard links, which would keep the old contents; it is left as it is\n";
      break;
    case Failure::outside_target:
      refusal = " climbs out with '..'; it has no place in the target directory\n";
      break;
    case Failure::symbolic_link:
      refusal = " is a symbolic link; it is left as it is\n";
      break;
    case Failure::changed:
      refusal = " changed while it was converted; it is left as it is\n";
      break;
    case Failure::owner:
      refusal = " has an owner or group that this user cannot give its copy; it is left as it is\n";
      break;
    case Failure::attributes:
      refusal = " has extended attributes that its copy cannot be given; it is left as it is\n";
      break;
    case Failure::converted:
      refusal = " is already converted\n";
      break;
    case Failure::same_file:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" and output file ")
          .quoted(report.other)
          .add(" are the same file\n")
          .size();
    case Failure::lines_list:
      return text.add("ERROR: scenetrim list ")
          .quoted(path)
          .add(" has names ended by line feeds, not NUL bytes: make it with find -print0\n")
          .size();
    case Failure::folder:
      text.add("ERROR: scenetrim could not write in folder ").quoted(path).add(" for file ").quoted(report.other);
      return text.add("\n").shown(path).add(": ", std::strerror(report.error_number), "\n").size();
    case Failure::batch_setup:
      return text.add("ERROR: scenetrim could not start the batch: ", std::strerror(report.error_number), "\n").size();
    case Failure::open:
      verb = "open";
      break;
    case Failure::read:
      verb = "read";
      break;
    case Failure::create:
      verb = "create";
      break;
    case Failure::write:
      verb = "write";
      break;
  }
  if (!refusal.empty()) {
    return text.add("ERROR: scenetrim input file ").quoted(path).add(refusal).size();
  }
  text.add("ERROR: scenetrim could not ", verb, " file ").quoted(path).add("\n");
  if (!path.empty()) {
    text.shown(path).add(": ");
  }
  return text.add(std::strerror(report.error_number), "\n").size();
}

}  // namespace scenetrim
