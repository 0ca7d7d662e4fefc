// Differential fuzzer: the real filter against the plain model, on arbitrary
// bytes. The first byte picks the read size: mostly 1 to 64, so that banners,
// line feeds and dropped lines land on every buffer edge even in small
// inputs, and now and then the program's own, for its paths on large blocks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scene_filter.h"
#include "scene_model.h"

namespace {

std::string run_filter(std::string_view input, std::size_t read_size) {
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&bytes, &size);
  const scenetrim::FilterResult result = scenetrim::filter_scene(in, out, {.read_size = read_size});
  std::fclose(out);
  std::fclose(in);
  std::string output(bytes, size);
  std::free(bytes);
  if (result.error != scenetrim::FilterError::none) {
    std::fprintf(stderr, "filter failed on an in-memory stream\n");
    std::abort();
  }
  return output;
}

void show(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes):\n", label, bytes.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t read_size = data[0] < 192 ? 1 + data[0] % 64 : scenetrim::default_read_size;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string actual = run_filter(input, read_size);
  const std::string expected = scene_model::rewrite(input);
  if (actual != expected) {
    std::fprintf(stderr, "read size %zu\n", read_size);
    show("input", input);
    show("filter", actual);
    show("model", expected);
    std::abort();
  }
  return 0;
}
