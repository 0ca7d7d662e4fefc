// scenetrim: rewrites a scene file with a fixed header line and without the
// one line that each GeoSet and Texture record leaves out.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

#include "batch.h"
#include "conversion.h"
#include "name_list.h"
#include "name_quoting.h"
#include "operand_files.h"
#include "options.h"

extern const char scenetrim_version[];  // "scenetrim VERSION\n", made by CMake

namespace {

constexpr int exit_failure = 255;  // what exit(-1) gives, and what scripts test for

// Writes the parts with one call, and more only for what a call left over:
// a report of up to PIPE_BUF (4096) bytes thus never mixes with that of
// another run sharing the pipe. It needs no memory, so that it can tell of a
// lack of it. False, with errno set, when a write fails or takes nothing.
template <typename... Parts>
bool write_parts(int fd, const Parts&... parts) {
  std::array<iovec, sizeof...(Parts)> pieces = {
      iovec{const_cast<char*>(std::string_view(parts).data()), std::string_view(parts).size()}...};
  std::size_t count = pieces.size();
  for (iovec* piece = pieces.data(); count > 0;) {
    ssize_t put = ::writev(fd, piece, static_cast<int>(count));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      errno = put == 0 ? ENOSPC : errno;
      return false;
    }
    // Passes what was written, and empty parts, which no write would take.
    for (; count > 0 && (put > 0 || piece->iov_len == 0); ++piece, --count) {
      const auto taken = std::min(static_cast<std::size_t>(put), piece->iov_len);
      piece->iov_base = static_cast<char*>(piece->iov_base) + taken;
      piece->iov_len -= taken;
      put -= static_cast<ssize_t>(taken);
      if (piece->iov_len > 0) {
        break;
      }
    }
  }
  return true;
}

// How a run ends: with success, or with the one failure it reports.
enum class Ending {
  done,
  usage,
  extra_operand,
  batch_usage,
  open,
  same_file,
  converted,
  not_regular,
  hard_links,
  outside_target,
  symbolic_link,
  changed,
  owner,
  attributes,
  read,
  create,
  write,
  setup,
  lines_list,
  folder
};

struct Outcome {
  Ending ending = Ending::done;
  const char* path = "";   // the path or operand the report names
  const char* other = "";  // the output path, beside the input's, of a same-file refusal; what an option lacks
  int error_number = 0;    // errno of the call that failed
  int status = 0;          // with done: the exit status, which a batch may make other than 0
};

constexpr std::string_view batch_operands =
    " --in-place | --suffix=SUFFIX | --target-directory=DIR [OPTION]... [--] FILE...\n";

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
    while (scenetrim::quoted_room(size) > room_.size() / 4) {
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
static_assert(scenetrim::report_room / 4 >= scenetrim::quoted_room(scenetrim::name_room),
              "a report's room holds every name a path can be, quoted twice, and its words");

// The one place that words reports: a failure's message, then for a failed
// call the system's reason as perror prints it. Its size in `room`.
std::size_t word(const Outcome& outcome, std::string_view name, std::span<char> room) {
  const std::string_view path = outcome.path;
  Text text(room);
  std::string_view verb;
  switch (outcome.ending) {
    case Ending::done:
      return 0;
    case Ending::usage:
      return text.add("Usage: ", name, " infile outfile\n\n").size();
    case Ending::extra_operand:
      text.add("Usage: ", name, " infile outfile\n\n", "ERROR: scenetrim takes two operands; extra operand ");
      return text.quoted(path).add("\n").size();
    case Ending::batch_usage:
      text.add("Usage: ", name, " infile outfile\n       ", name, batch_operands, "\n", "ERROR: scenetrim ",
               outcome.other);
      if (!path.empty()) {
        text.add(" ").quoted(path);
      }
      return text.add("\n").size();
    case Ending::not_regular:
      return text.add("ERROR: scenetrim input file ").quoted(path).add(" is not a regular file\n").size();
    case Ending::hard_links:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" has other hard links, which would keep the old contents; it is left as it is\n")
          .size();
    case Ending::outside_target:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" climbs out with '..'; it has no place in the target directory\n")
          .size();
    case Ending::symbolic_link:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" is a symbolic link; it is left as it is\n")
          .size();
    case Ending::changed:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" changed while it was converted; it is left as it is\n")
          .size();
    case Ending::owner:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" has an owner or group that this user cannot give its copy; it is left as it is\n")
          .size();
    case Ending::attributes:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" has extended attributes that its copy cannot be given; it is left as it is\n")
          .size();
    case Ending::same_file:
      return text.add("ERROR: scenetrim input file ")
          .quoted(path)
          .add(" and output file ")
          .quoted(outcome.other)
          .add(" are the same file\n")
          .size();
    case Ending::converted:
      return text.add("ERROR: scenetrim input file ").quoted(path).add(" is already converted\n").size();
    case Ending::lines_list:
      return text.add("ERROR: scenetrim list ")
          .quoted(path)
          .add(" has names ended by line feeds, not NUL bytes: make it with find -print0\n")
          .size();
    case Ending::folder:
      text.add("ERROR: scenetrim could not write in folder ").quoted(path).add(" for file ").quoted(outcome.other);
      return text.add("\n").shown(path).add(": ", std::strerror(outcome.error_number), "\n").size();
    case Ending::setup:
      return text
          .add("ERROR: scenetrim could not start the batch: no ", path, ": ", std::strerror(outcome.error_number), "\n")
          .size();
    case Ending::open:
      verb = "open";
      break;
    case Ending::read:
      verb = "read";
      break;
    case Ending::create:
      verb = "create";
      break;
    case Ending::write:
      verb = "write";
      break;
  }
  text.add("ERROR: scenetrim could not ", verb, " file ").quoted(path).add("\n");
  if (!path.empty()) {
    text.shown(path).add(": ");
  }
  return text.add(std::strerror(outcome.error_number), "\n").size();
}

// Reports the outcome in one write to standard error: the exit status.
int report(const Outcome& outcome, std::string_view name) {
  if (outcome.ending == Ending::done) {
    return outcome.status;
  }
  static std::array<char, scenetrim::report_room> room;  // main's alone: the batch words its own
  (void)write_parts(STDERR_FILENO, std::string_view(room.data(), word(outcome, name, room)));
  return exit_failure;
}

// Text on standard output, as --help and --version give it.
template <typename... Parts>
Outcome say(const Parts&... parts) {
  if (!write_parts(STDOUT_FILENO, parts...)) {
    return {.ending = Ending::write, .path = "/dev/stdout", .error_number = errno};
  }
  return {};
}

// One line an option, as GNU tools list them.
constexpr std::string_view help =
    "Writes to outfile a copy of the scene file infile, its first line replaced by\n"
    "the header line \"0xdb0ace00 21   # header\" and one line left out after each\n"
    "GeoSet and Texture record banner. An input that begins with that header line\n"
    "is converted already and refused. In the second form it converts many files\n"
    "in one run: in place, each beside its file, or into another tree.\n"
    "\n"
    "Where the copies go, one of:\n"
    "      --in-place              replace each file with its copy\n"
    "      --suffix=SUFFIX         write each copy beside its file, SUFFIX appended\n"
    "      --target-directory=DIR  write each copy under DIR at its file's path\n"
    "Options of the batch:\n"
    "      --files0-from=LIST      read NUL-ended names from LIST (-: standard input)\n"
    "  -j, --jobs=N                convert N files at a time (default: processors)\n"
    "  -n, --dry-run               say what each file would get, and write nothing\n"
    "      --no-sync               do not flush the copies to the disk\n"
    "      --progress              show the progress and summary also off a terminal\n"
    "      --quiet                 never show them\n"
    "      --follow-symlinks       follow the symbolic links in the files' names\n"
    "      --allow-chown           in place, let a copy change owner where it must\n"
    "  -h, --help                  print this help and exit\n"
    "      --version               print the version and exit\n"
    "\n"
    "Options may come before, between or after the files; -- ends them. A value may\n"
    "also be the next word: --jobs 4, -j 4.\n"
    "`man scenetrim` tells the rest.\n";

// Everything that is refused is refused, the memory and the threads
// are had and the first block is read before the output is touched; the
// output is checked once opened, before it is emptied (operand_files.h).
// The first failure in time is the one reported.
Outcome rewrite_file(const scenetrim::StandardDescriptors& standard, const char* infile, const char* outfile) {
  const scenetrim::OutputLook look = scenetrim::look_at_output(outfile);
  struct stat input {};
  // Checked before opening: a FIFO opened for reading waits for a writer.
  if (look.exists && S_ISFIFO(look.status.st_mode) && ::stat(infile, &input) == 0 &&
      scenetrim::same_file(input, look.status)) {
    return {.ending = Ending::same_file, .path = infile, .other = outfile};
  }
  const int in = ::open(infile, O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &input) != 0) {
    return {.ending = Ending::open, .path = infile, .error_number = errno};
  }
  if (const int refused = scenetrim::check_input(standard, infile, input); refused != 0) {
    return {.ending = Ending::open, .path = infile, .error_number = refused};
  }
  struct Target {
    const scenetrim::StandardDescriptors* standard;
    const char* path;
    const scenetrim::OutputLook* look;
    const struct stat* input;
    scenetrim::OutputRefusal refusal = scenetrim::OutputRefusal::none;
  } target{&standard, outfile, &look, &input};
  const auto open = [](void* context) {
    auto* chosen = static_cast<Target*>(context);
    const scenetrim::OpenedOutput output =
        scenetrim::open_output(*chosen->standard, chosen->path, *chosen->look, *chosen->input);
    chosen->refusal = output.refusal;
    errno = output.error_number;
    return output.refusal == scenetrim::OutputRefusal::none ? output.fd : -1;
  };
  scenetrim::Blocks blocks;
  const scenetrim::Conversion result = scenetrim::convert(in, input, blocks, {open, &target});
  switch (result.end) {
    case scenetrim::ConversionEnd::memory:
      return {.ending = Ending::read, .path = infile, .error_number = result.error_number};
    case scenetrim::ConversionEnd::converted:
      return {.ending = Ending::converted, .path = infile};
    case scenetrim::ConversionEnd::create:
      if (target.refusal == scenetrim::OutputRefusal::same_file) {
        return {.ending = Ending::same_file, .path = infile, .other = outfile};
      }
      return {.ending = Ending::create, .path = outfile, .error_number = result.error_number};
    case scenetrim::ConversionEnd::write:
      return {.ending = Ending::write, .path = outfile, .error_number = result.error_number};
    case scenetrim::ConversionEnd::done:
    case scenetrim::ConversionEnd::read:
      break;
  }
  const bool closed = result.out < 0 || ::close(result.out) == 0;
  const int close_errno = errno;
  if (result.end == scenetrim::ConversionEnd::read) {
    return {.ending = Ending::read, .path = infile, .error_number = result.error_number};
  }
  if (!closed) {
    return {.ending = Ending::write, .path = outfile, .error_number = close_errno};
  }
  return {};
}

// A failed file of a batch, worded as a run of its own would word it.
std::size_t word_file(const scenetrim::FileReport& file, std::span<char> room) {
  using scenetrim::FileFailure;
  Ending ending = Ending::open;
  switch (file.failure) {
    case FileFailure::open:
      break;
    case FileFailure::not_regular:
      ending = Ending::not_regular;
      break;
    case FileFailure::hard_links:
      ending = Ending::hard_links;
      break;
    case FileFailure::outside_target:
      ending = Ending::outside_target;
      break;
    case FileFailure::read:
    case FileFailure::list:
      ending = Ending::read;
      break;
    case FileFailure::create:
      ending = Ending::create;
      break;
    case FileFailure::write:
      ending = Ending::write;
      break;
    case FileFailure::symbolic_link:
      ending = Ending::symbolic_link;
      break;
    case FileFailure::changed:
      ending = Ending::changed;
      break;
    case FileFailure::owner:
      ending = Ending::owner;
      break;
    case FileFailure::attributes:
      ending = Ending::attributes;
      break;
    case FileFailure::same_file:
      ending = Ending::same_file;
      break;
    case FileFailure::setup:
      ending = Ending::setup;
      break;
    case FileFailure::lines_list:
      ending = Ending::lines_list;
      break;
    case FileFailure::folder:
      ending = Ending::folder;
      break;
  }
  return word({.ending = ending, .path = file.path, .other = file.other, .error_number = file.error_number}, "", room);
}

// The command line's form (options.h), and its run.
Outcome run(const scenetrim::StandardDescriptors& standard, int argc, char* argv[], std::string_view name) {
  const scenetrim::ParsedOptions parsed = scenetrim::parse_options(argc, argv);
  switch (parsed.form) {
    case scenetrim::Form::help:
      return say("Usage: ", name, " infile outfile\n       ", name, batch_operands, help);
    case scenetrim::Form::version:
      return say(scenetrim_version);
    case scenetrim::Form::too_few:
      return {.ending = Ending::usage};
    case scenetrim::Form::too_many:
      // A glob that matched more than two files would otherwise overwrite
      // the second with the first. The operand is a NUL-ended word.
      return {.ending = Ending::extra_operand, .path = parsed.operand.data()};
    case scenetrim::Form::refused:
      // Both are NUL-ended: an operand, or a literal.
      return {.ending = Ending::batch_usage,
              .path = parsed.operand.empty() ? "" : parsed.operand.data(),
              .other = parsed.problem.data()};
    case scenetrim::Form::plain:
      return rewrite_file(standard, argv[1], argv[2]);
    case scenetrim::Form::batch:
      break;
  }
  const int status = scenetrim::run_batch(parsed.batch, argv + 1, parsed.files, word_file);
  return {.ending = Ending::done, .status = status};
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view name = argc > 0 ? argv[0] : "scenetrim";
  // A closed standard descriptor is opened on /dev/null, so that neither the
  // input nor the output can take its number: a report then never lands in
  // the output, nor the output in a report.
  scenetrim::StandardDescriptors standard;
  const Outcome outcome = scenetrim::open_standard_descriptors(standard)
                              ? run(standard, argc, argv, name)
                              : Outcome{.ending = Ending::open, .path = "/dev/null", .error_number = errno};
  return report(outcome, name);
}
