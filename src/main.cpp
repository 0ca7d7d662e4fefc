// scenetrim: rewrites a scene file with a fixed header line and without the
// one line that each GeoSet and Texture record leaves out.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "batch.h"
#include "conversion.h"
#include "failure.h"
#include "operand_files.h"
#include "options.h"
#include "system_calls.h"

extern const char scenetrim_version[];  // "scenetrim VERSION\n", made by CMake

namespace {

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
    ssize_t put = scenetrim::retrying([&] { return ::writev(fd, piece, static_cast<int>(count)); });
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

// How a run ends: with success and its exit status, or with the one failure
// it reports.
struct Outcome {
  scenetrim::FailureReport report;
  int status = 0;  // without a failure: the exit status, which a batch may make other than 0
};

// Reports the outcome in one write to standard error: the exit status.
int report(const Outcome& outcome, std::string_view name) {
  if (outcome.report.failure == scenetrim::Failure::none) {
    return outcome.status;
  }
  static std::array<char, scenetrim::report_room> room;  // main's alone: the batch words its own
  (void)write_parts(STDERR_FILENO, std::string_view(room.data(), scenetrim::word_failure(outcome.report, name, room)));
  return scenetrim::failure_status;
}

using scenetrim::Failure;

// The run's one failure, for report().
Outcome failed(Failure failure, const char* path = "", int error_number = 0, const char* other = "") {
  return {.report = {.failure = failure, .path = path, .other = other, .error_number = error_number}};
}

// Text on standard output, as --help and --version give it.
template <typename... Parts>
Outcome say(const Parts&... parts) {
  if (!write_parts(STDOUT_FILENO, parts...)) {
    return failed(Failure::write, "/dev/stdout", errno);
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
    return failed(Failure::same_file, infile, 0, outfile);
  }
  const int in = ::open(infile, O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::fstat(in, &input) != 0) {
    return failed(Failure::open, infile, errno);
  }
  if (const int refused = scenetrim::check_input(standard, infile, input); refused != 0) {
    return failed(Failure::open, infile, refused);
  }
  struct Target {
    const scenetrim::StandardDescriptors* standard;
    const char* path;
    const scenetrim::OutputLook* look;
    const struct stat* input;
    Failure refusal = Failure::none;
  } target{&standard, outfile, &look, &input};
  const auto open = [](void* context) {
    auto* chosen = static_cast<Target*>(context);
    const scenetrim::OpenedOutput output =
        scenetrim::open_output(*chosen->standard, chosen->path, *chosen->look, *chosen->input);
    chosen->refusal = output.failure;
    errno = output.error_number;
    return output.failure == Failure::none ? output.fd : -1;
  };
  scenetrim::Blocks blocks;
  const scenetrim::Conversion result = scenetrim::convert(in, input, blocks, {open, &target});
  // A read names the input; the output's failures name the output.
  if (result.failure == Failure::converted) {
    return failed(Failure::converted, infile);
  }
  if (result.failure == Failure::create && target.refusal == Failure::same_file) {
    return failed(Failure::same_file, infile, 0, outfile);
  }
  if (result.failure == Failure::create || result.failure == Failure::write) {
    return failed(result.failure, outfile, result.error_number);
  }
  const bool closed = result.out < 0 || ::close(result.out) == 0;
  const int close_errno = errno;
  if (result.failure == Failure::read) {
    return failed(Failure::read, infile, result.error_number);
  }
  if (!closed) {
    return failed(Failure::write, outfile, close_errno);
  }
  return {};
}

// The command line's form (options.h), and its run.
Outcome run(const scenetrim::StandardDescriptors& standard, int argc, char* argv[], std::string_view name) {
  const scenetrim::ParsedOptions parsed = scenetrim::parse_options(argc, argv);
  switch (parsed.form) {
    case scenetrim::Form::help:
      return say("Usage: ", name, " infile outfile\n       ", name, scenetrim::batch_operands, help);
    case scenetrim::Form::version:
      return say(scenetrim_version);
    case scenetrim::Form::too_few:
      return failed(Failure::usage);
    case scenetrim::Form::too_many:
      // A glob that matched more than two files would otherwise overwrite
      // the second with the first. The operand is a NUL-ended word.
      return failed(Failure::extra_operand, parsed.operand.data());
    case scenetrim::Form::refused:
      // Both are NUL-ended: an operand, or a literal.
      return failed(Failure::batch_usage, parsed.operand.empty() ? "" : parsed.operand.data(), 0,
                    parsed.problem.data());
    case scenetrim::Form::plain:
      return rewrite_file(standard, argv[1], argv[2]);
    case scenetrim::Form::batch:
      break;
  }
  const scenetrim::BatchEnd end = scenetrim::run_batch(parsed.batch, argv + 1, parsed.files);
  return {.report = end.setup, .status = end.status};
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view name = argc > 0 ? argv[0] : "scenetrim";
  // A closed standard descriptor is opened on /dev/null, so that neither the
  // input nor the output can take its number: a report then never lands in
  // the output, nor the output in a report.
  scenetrim::StandardDescriptors standard;
  const Outcome outcome = scenetrim::open_standard_descriptors(standard) ? run(standard, argc, argv, name)
                                                                         : failed(Failure::open, "/dev/null", errno);
  return report(outcome, name);
}
