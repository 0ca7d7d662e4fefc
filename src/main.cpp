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
#include <string_view>

#include "operand_files.h"
#include "scene_filter.h"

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
enum class Ending { done, usage, extra_operand, open, same_file, converted, read, create, write };

struct Outcome {
  Ending ending = Ending::done;
  const char* path = "";   // the path or operand the report names
  const char* other = "";  // the output path, beside the input's, of a same-file refusal
  int error_number = 0;    // errno of the call that failed
};

// The one place that reports: a failure's message, then for a failed call
// the system's reason as perror prints it, in one write to standard error.
int report(const Outcome& outcome, std::string_view name) {
  const std::string_view path = outcome.path;
  std::string_view verb;
  switch (outcome.ending) {
    case Ending::done:
      return 0;
    case Ending::usage:
      (void)write_parts(STDERR_FILENO, "Usage: ", name, " infile outfile\n\n");
      return exit_failure;
    case Ending::extra_operand:
      (void)write_parts(STDERR_FILENO, "Usage: ", name, " infile outfile\n\n",
                        "ERROR: scenetrim takes two operands; extra operand '", path, "'\n");
      return exit_failure;
    case Ending::same_file:
      (void)write_parts(STDERR_FILENO, "ERROR: scenetrim input file '", path, "' and output file '", outcome.other,
                        "' are the same file\n");
      return exit_failure;
    case Ending::converted:
      (void)write_parts(STDERR_FILENO, "ERROR: scenetrim input file '", path, "' is already converted\n");
      return exit_failure;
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
  (void)write_parts(STDERR_FILENO, "ERROR: scenetrim could not ", verb, " file '", path, "'\n", path,
                    path.empty() ? "" : ": ", std::strerror(outcome.error_number), "\n");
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

constexpr std::string_view help =
    "Writes to outfile a copy of the scene file infile with its first line replaced by\n"
    "the header line \"0xdb0ace00 21   # header\" and one line left out after each\n"
    "GeoSet and Texture record banner. An input that begins with that header line\n"
    "is converted already and refused. Every operand is a path.\n"
    "`man scenetrim` tells the rest.\n";

// Everything that is refused is refused, the memory and the writing thread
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
  scenetrim::Blocks blocks;
  if (!blocks.allocate(in, scenetrim::filter_plan(input))) {
    return {.ending = Ending::read, .path = infile, .error_number = errno};
  }
  if (scenetrim::read_start(in, blocks) == scenetrim::Start::converted) {
    return {.ending = Ending::converted, .path = infile};
  }
  const scenetrim::Filled first = blocks.fill();
  const Outcome read_failed = {.ending = Ending::read, .path = infile, .error_number = first.read_error};
  // A read that failed before the first line could be judged leaves the
  // output as it was.
  if (first.read_error != 0 && scenetrim::judge_start(std::string_view(first.bytes.data(), first.bytes.size()),
                                                      false) == scenetrim::Start::undecided) {
    return read_failed;
  }
  const scenetrim::OpenedOutput output = scenetrim::open_output(standard, outfile, look, input);
  if (output.refusal != scenetrim::OutputRefusal::none && first.read_error != 0) {
    return read_failed;
  }
  if (output.refusal == scenetrim::OutputRefusal::same_file) {
    return {.ending = Ending::same_file, .path = infile, .other = outfile};
  }
  if (output.refusal == scenetrim::OutputRefusal::create) {
    return {.ending = Ending::create, .path = outfile, .error_number = output.error_number};
  }
  const int out = output.fd;
  blocks.start_output(out);
  const scenetrim::FilterResult result = scenetrim::filter_scene(blocks, first);
  if (result.error == scenetrim::FilterError::write) {
    return {.ending = Ending::write, .path = outfile, .error_number = result.error_number};
  }
  const bool closed = ::close(out) == 0;
  const int close_errno = errno;
  if (result.error == scenetrim::FilterError::read) {
    return {.ending = Ending::read, .path = infile, .error_number = result.error_number};
  }
  if (!closed) {
    return {.ending = Ending::write, .path = outfile, .error_number = close_errno};
  }
  return {};
}

// Only a lone --help, -h or --version is an option: with one operand the
// run could do nothing else. Any other operand is a path.
Outcome run(const scenetrim::StandardDescriptors& standard, int argc, char* argv[], std::string_view name) {
  const std::string_view only = argc == 2 ? argv[1] : "";
  if (only == "--help" || only == "-h") {
    return say("Usage: ", name, " infile outfile\n", help);
  }
  if (only == "--version") {
    return say(scenetrim_version);
  }
  if (argc < 3) {
    return {.ending = Ending::usage};
  }
  if (argc > 3) {
    // A glob that matched more than two files would otherwise overwrite
    // the second with the first.
    return {.ending = Ending::extra_operand, .path = argv[3]};
  }
  return rewrite_file(standard, argv[1], argv[2]);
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
