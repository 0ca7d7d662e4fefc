// Differential fuzzer: the real filter, through its blocks and a file, against
// the plain model, on arbitrary bytes. The first byte picks the read size:
// mostly 1 to 64, so that banners, line feeds and dropped lines land on every
// block edge even in small inputs, and now and then the program's own. The
// second picks how the blocks are read: in turn, with the threads,
// or as a stream; and, for one input in eight, the input is set twice among
// long lines that fill several of the program's blocks, so that the ends of
// the first two blocks fall inside the fuzzer's own bytes. Every other
// input has its start judged first, as the program does, so that the bytes
// read for that begin the first block.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "scene_filter.h"
#include "scene_model.h"

namespace {

// One memory file for the input and one for the output serve every run.
int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return fd;
}

void put_input(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    std::perror("input file");
    std::abort();
  }
}

void show(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes):\n", label, bytes.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fprintf(stderr, "\n");
}

// The filter's output, or none when the start is judged and found converted.
// With `to_pipe`, it goes through a pipe that a thread drains: no regular
// file, so that the threads read ahead.
std::optional<std::string> run_filter(std::string_view input, const scenetrim::BlockPlan& plan, bool judged,
                                      bool to_pipe) {
  static const int in = memory_file("in");
  static const int file = memory_file("out");
  put_input(in, input);
  put_input(file, "");
  int out = file;
  std::array<int, 2> pipe_fds{-1, -1};
  std::string drained;
  std::thread drain;
  if (to_pipe) {
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::abort();
    }
    out = pipe_fds[1];
    drain = std::thread([&] {
      std::array<char, 65536> chunk{};
      for (ssize_t got; (got = ::read(pipe_fds[0], chunk.data(), chunk.size())) > 0;) {
        drained.append(chunk.data(), static_cast<std::size_t>(got));
      }
    });
  }
  const auto drained_output = [&] {
    ::close(pipe_fds[1]);
    drain.join();
    ::close(pipe_fds[0]);
    return drained;
  };
  scenetrim::FilterResult result;
  {
    scenetrim::Blocks blocks;
    if (!blocks.allocate(in, plan)) {
      std::perror("allocate");
      std::abort();
    }
    if (judged && scenetrim::read_start(in, blocks) == scenetrim::Start::converted) {
      if (!input.starts_with(scenetrim::header_line.substr(0, scenetrim::header_line.size() - 1))) {
        show("refused as converted", input);
        std::abort();
      }
      if (to_pipe) {
        drained_output();
      }
      return std::nullopt;
    }
    const scenetrim::Filled first = blocks.fill();
    blocks.start_output(out);
    result = scenetrim::filter_scene(blocks, first);
  }
  if (result.failure != scenetrim::Failure::none) {
    std::fprintf(stderr, "filter failed on a memory file\n");
    std::abort();
  }
  if (to_pipe) {
    return drained_output();
  }
  struct stat status {};
  ::fstat(out, &status);
  std::string output(static_cast<std::size_t>(status.st_size), '\0');
  if (::pread(out, output.data(), output.size(), 0) != status.st_size) {
    std::perror("output file");
    std::abort();
  }
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  struct stat file {};
  file.st_mode = S_IFREG | 0600;
  scenetrim::BlockPlan plan = scenetrim::filter_plan(file);
  plan.read_size = data[0] < 192 ? 1 + data[0] % 64 : scenetrim::largest_read;
  constexpr scenetrim::ReadMode read_modes[] = {scenetrim::ReadMode::in_turn, scenetrim::ReadMode::threads,
                                                scenetrim::ReadMode::streaming};
  plan.mode = read_modes[data[1] % 3];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string input(bytes);
  if (data[1] >= 224 && bytes.size() < scenetrim::largest_read / 2) {
    // Long lines around two copies of the bytes put the end of the first
    // and of the second block at the same place inside each copy, chosen by
    // the first byte.
    plan.read_size = scenetrim::largest_read;
    const std::size_t cut = data[0] % (bytes.size() + 1);
    const auto filler = [](std::size_t length) { return std::string(length - 1, 'x') + "\n"; };
    input = "h\n" + filler(scenetrim::largest_read - 2 - cut) + std::string(bytes) +
            filler(scenetrim::largest_read - bytes.size()) + std::string(bytes);
  }
  const bool judged = (data[1] / 3) % 2 == 1;
  const bool to_pipe = plan.mode == scenetrim::ReadMode::threads && (data[1] / 6) % 2 == 1;
  const std::optional<std::string> output = run_filter(input, plan, judged, to_pipe);
  if (!output) {
    return 0;  // refused as converted, which run_filter checked
  }
  const std::string& actual = *output;
  const std::string expected = scene_model::rewrite(input);
  if (actual != expected) {
    std::fprintf(stderr, "read size %zu, read mode %d, start judged %d, to a pipe %d\n", plan.read_size,
                 static_cast<int>(plan.mode), judged ? 1 : 0, to_pipe ? 1 : 0);
    show("input", input);
    show("filter", actual);
    show("model", expected);
    std::abort();
  }
  return 0;
}
