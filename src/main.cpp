// scenetrim: rewrites a scene file with a fixed header line and without the
// one line that each GeoSet and Texture record leaves out.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "scene_filter.h"

namespace {

constexpr int exit_failure = 255;  // what exit(-1) gives, and what scripts test for

// A report leaves in one write, so that the reports of runs that share one
// standard error never interleave.
int report(const std::string& text) {
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t put = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (put < 0 && errno != EINTR) {
      break;
    }
    rest.remove_prefix(put < 0 ? 0 : static_cast<std::size_t>(put));
  }
  return exit_failure;
}

// Every failure on a path ends here: the message, then the system's reason
// as perror prints it.
int fail(std::string_view what, const char* path, int error_number) {
  std::string text = "ERROR: scenetrim could not ";
  text.append(what).append(" file '").append(path).append("'\n");
  if (*path != '\0') {
    text.append(path).append(": ");
  }
  return report(text.append(std::strerror(error_number)).append("\n"));
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    return report(std::string("Usage: ").append(argc > 0 ? argv[0] : "scenetrim").append(" infile outfile\n\n"));
  }
  const char* infile = argv[1];
  const char* outfile = argv[2];

  std::FILE* in = std::fopen(infile, "r");
  if (in == nullptr) {
    return fail("open", infile, errno);
  }
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(infile, error).type();
  if (type == std::filesystem::file_type::directory) {
    return fail("open", infile, EISDIR);
  }
  // Creating the output would empty the input before it is read.
  if (type == std::filesystem::file_type::regular && std::filesystem::equivalent(infile, outfile, error) && !error) {
    return report(std::string("ERROR: scenetrim input file '")
                      .append(infile)
                      .append("' and output file '")
                      .append(outfile)
                      .append("' are the same file\n"));
  }
  std::FILE* out = std::fopen(outfile, "w");
  if (out == nullptr) {
    return fail("create", outfile, errno);
  }
  // The filter hands over whole blocks; a stream buffer would only copy them
  // and cut each into two writes.
  std::setvbuf(out, nullptr, _IONBF, 0);

  // Reads of a regular file end promptly, so the next block can be read
  // while the current one is written.
  const bool read_ahead = type == std::filesystem::file_type::regular;
  const scenetrim::FilterResult result = scenetrim::filter_scene(in, out, {.read_ahead = read_ahead});
  if (result.error == scenetrim::FilterError::write) {
    return fail("write", outfile, result.error_number);
  }
  const bool closed = std::fclose(out) == 0;
  const int close_errno = errno;
  std::fclose(in);
  if (result.error == scenetrim::FilterError::read) {
    return fail("read", infile, result.error_number);
  }
  if (!closed) {
    return fail("write", outfile, close_errno);
  }
  return 0;
}
