// Writes a synthetic scene file of about the given size (see
// scene_generator.h): sparse (the default), with --commented shaped like
// examples/scene.txt, with --comment-lines the same with comment lines of
// their own among the records' lines; or with --one-line a single line of
// that size.
//
//   make_scene SIZE[k|M|G] OUTFILE [SEED] [--sparse|--commented|--comment-lines|--one-line]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scene_generator.h"

namespace {

long long parse_size(std::string_view text) {
  const long long number = std::atoll(std::string(text).c_str());
  switch (text.empty() ? ' ' : text.back()) {
    case 'k':
      return number << 10;
    case 'M':
      return number << 20;
    case 'G':
      return number << 30;
    default:
      return number;
  }
}

void write_one_line(std::FILE* out, long long size) {
  const std::string block(1 << 20, 'x');
  for (long long left = size - 1; left > 0; left -= static_cast<long long>(block.size())) {
    const auto piece = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    std::fwrite(block.data(), 1, piece, out);
  }
  std::fputc('\n', out);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string_view option = argc > 3 ? argv[argc - 1] : "";
  const bool has_option = option.starts_with("--");
  if (argc < 3 || (has_option && option != "--sparse" && option != "--commented" && option != "--comment-lines" &&
                   option != "--one-line")) {
    std::fprintf(stderr, "usage: %s SIZE[k|M|G] OUTFILE [SEED] [--sparse|--commented|--comment-lines|--one-line]\n",
                 argv[0]);
    return 2;
  }
  const long long size = parse_size(argv[1]);
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const unsigned long long seed = argc > (has_option ? 4 : 3) ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (option == "--one-line") {
    write_one_line(out, size);
  } else {
    const auto kind = option == "--commented"       ? scene_generator::Kind::commented
                      : option == "--comment-lines" ? scene_generator::Kind::comment_lines
                                                    : scene_generator::Kind::sparse;
    scene_generator::generate_scene(
        size, seed, [&](const char* data, std::size_t length) { std::fwrite(data, 1, length, out); }, kind);
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
