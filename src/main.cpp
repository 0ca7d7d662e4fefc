// scenetrim: rewrites a scene file with a fixed header line and without the
// one line that each GeoSet and Texture record leaves out.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "scene_filter.h"

namespace {

constexpr int exit_failure = 255;  // what exit(-1) gives, and what scripts test for

// A report leaves in one write, so that the reports of runs that share one
// standard error never mix, and it needs no memory, so that it can tell of
// a lack of it.
template <typename... Parts>
int report(const Parts&... parts) {
  std::array<iovec, sizeof...(Parts)> pieces = {
      iovec{const_cast<char*>(std::string_view(parts).data()), std::string_view(parts).size()}...};
  std::size_t count = pieces.size();
  for (iovec* piece = pieces.data(); count > 0;) {
    ssize_t put = ::writev(STDERR_FILENO, piece, static_cast<int>(count));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      break;  // standard error is gone: nothing more can be told
    }
    for (; put > 0 && count > 0; ++piece, --count) {
      const auto taken = std::min(static_cast<std::size_t>(put), piece->iov_len);
      piece->iov_base = static_cast<char*>(piece->iov_base) + taken;
      piece->iov_len -= taken;
      put -= static_cast<ssize_t>(taken);
      if (piece->iov_len > 0) {
        break;
      }
    }
  }
  return exit_failure;
}

// Every failure on a path ends here: the message, then the system's reason
// as perror prints it.
int fail(std::string_view what, const char* path, int error_number) {
  const std::string_view named = *path == '\0' ? "" : path;
  return report("ERROR: scenetrim could not ", what, " file '", path, "'\n", named, named.empty() ? "" : ": ",
                std::strerror(error_number), "\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    return report("Usage: ", argc > 0 ? argv[0] : "scenetrim", " infile outfile\n\n");
  }
  const char* infile = argv[1];
  const char* outfile = argv[2];

  const int in = ::open(infile, O_RDONLY | O_CLOEXEC);
  struct stat input {};
  if (in < 0 || ::fstat(in, &input) != 0) {
    return fail("open", infile, errno);
  }
  if (S_ISDIR(input.st_mode)) {
    return fail("open", infile, EISDIR);
  }
  // Creating the output would empty the input before it is read.
  struct stat output {};
  if (S_ISREG(input.st_mode) && ::stat(outfile, &output) == 0 && output.st_dev == input.st_dev &&
      output.st_ino == input.st_ino) {
    return report("ERROR: scenetrim input file '", infile, "' and output file '", outfile, "' are the same file\n");
  }
  // All the memory is had, and the first block read, before the output is
  // touched.
  scenetrim::Blocks blocks;
  if (!blocks.allocate(in, scenetrim::filter_plan(input))) {
    return fail("read", infile, errno);
  }
  const scenetrim::Filled first = blocks.fill();
  const int out = ::open(outfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    return fail("create", outfile, errno);
  }
  blocks.start_output(out);

  const scenetrim::FilterResult result = scenetrim::filter_scene(blocks, first);
  if (result.error == scenetrim::FilterError::write) {
    return fail("write", outfile, result.error_number);
  }
  const bool closed = ::close(out) == 0;
  const int close_errno = errno;
  if (result.error == scenetrim::FilterError::read) {
    return fail("read", infile, result.error_number);
  }
  if (!closed) {
    return fail("write", outfile, close_errno);
  }
  return 0;
}
