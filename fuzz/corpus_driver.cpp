// Runs a fuzz target without libFuzzer, where there is none: a compiler
// other than clang, or a cross compiler's program under an emulator. Each
// file named, and each file of each folder named, goes through the target
// once, and then a fixed series of pseudo-random inputs, the same on every
// run: scene-like pieces (banners, their starts, line feeds, carriage
// returns, "#" lines, the header line, NUL bytes, runs of text) mixed with
// bytes of 0x80 and more, which word-at-a-time byte compares get wrong
// first, and with long runs, so that spans and the scan's 64-byte blocks end
// everywhere. A wrong result aborts inside the target, as under libFuzzer.
//
//   DRIVER PATH ...
//
// Prints the count of files and of generated inputs run.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int generated_inputs = 3000;

void run(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// The files to run: a file named, or the regular files of a folder, in
// name order.
bool add_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& files) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    files.push_back(path);
    return true;
  }
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    if (entry.is_regular_file(error)) {
      found.push_back(entry.path());
    }
  }
  if (error) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  std::ranges::sort(found);
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

// SplitMix64: the same numbers on every machine and every run.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = state += 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
};

// One generated input: the target's own leading bytes (its choices of read
// size, read mode and span sizes), then up to a few thousand bytes of
// pieces.
std::string generated(Random& random) {
  static constexpr std::array<std::string_view, 11> pieces = {
      "\n",
      "#",
      "\n#",
      "\r\n",
      "#---------------------- GeoSet ",
      "#---------------------- Texture",
      "#---------------------- Textures\n",
      "#---------------------- Geo",
      "0xdb0ace00 21   # header",
      "6              # primitive type\n",
      std::string_view("\0", 1),
  };
  std::string input;
  input += static_cast<char>(random.below(256));
  input += static_cast<char>(random.below(256));
  const std::size_t count = random.below(random.below(4) == 0 ? 400 : 60);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t kind = random.below(16);
    if (kind < pieces.size()) {
      input += pieces[kind];
    } else if (kind < 13) {
      input += static_cast<char>(0x80 + random.below(0x80));  // a byte of 0x80 or more
    } else if (kind == 13) {
      input += "\xc3\x8a";  // a letter outside ASCII, in UTF-8
    } else {
      // A run of text or of high bytes, as long as several scan blocks.
      const char filler = random.below(2) == 0 ? 'x' : static_cast<char>(0x80 + random.below(0x80));
      input.append(1 + random.below(kind == 14 ? 70 : 300), filler);
    }
  }
  return input;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!add_files(argv[i], files)) {
      return 1;
    }
  }
  for (const std::filesystem::path& file : files) {
    std::ifstream stream(file, std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (!stream.good() && !stream.eof()) {
      std::fprintf(stderr, "%s: could not read\n", file.c_str());
      return 1;
    }
    run(input);
  }
  Random random{1};
  for (int i = 0; i < generated_inputs; ++i) {
    run(generated(random));
  }
  std::printf("%zu files and %d generated inputs: no difference\n", files.size(), generated_inputs);
  return 0;
}
