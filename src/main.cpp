// scenetrim: rewrites a scene file with a fixed header line and without the
// one line that each GeoSet and Texture record leaves out.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "scene_filter.h"

namespace {

constexpr int exit_failure = 255;  // what exit(-1) gives, and what scripts test for

// Every failure on a path ends here: the message, then the system's reason.
int fail(std::string_view what, const char* path, int error_number) {
  std::cerr << "ERROR: scenetrim could not " << what << " file '" << path << "'\n";
  errno = error_number;
  std::perror(path);
  return exit_failure;
}

// Writing the output would empty the input before it is read.
bool same_file(const char* infile, const char* outfile) {
  std::error_code error;
  return std::filesystem::equivalent(infile, outfile, error) && !error;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::cerr << "Usage: " << (argc > 0 ? argv[0] : "scenetrim") << " infile outfile\n" << std::endl;
    return exit_failure;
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
  if (type == std::filesystem::file_type::regular && same_file(infile, outfile)) {
    std::cerr << "ERROR: scenetrim input file '" << infile << "' and output file '" << outfile
              << "' are the same file\n";
    return exit_failure;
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
