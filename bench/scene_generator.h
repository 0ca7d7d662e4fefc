// A synthetic scene file of about a given size, the same for the same seed:
// a header line, then GeoSet and Texture records of 15 to 70 short numeric
// lines each, with now and then a line of some kilobytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace scene_generator {

// Calls `sink(data, size)` with the scene's bytes, a megabyte or so at a time.
template <typename Sink>
void generate_scene(long long size, unsigned long long seed, Sink sink) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> record_lines(15, 70);
  std::uniform_int_distribution<int> coordinate(-99999, 99999);
  std::uniform_int_distribution<int> long_line_chance(0, 4999);
  std::uniform_int_distribution<int> long_line_size(1000, 8000);
  std::string text = "0x00000000 20   # header\n";
  long long written = 0;
  char line[128];
  for (int record = 0; written + static_cast<long long>(text.size()) < size; ++record) {
    const bool geoset = random() % 3 != 0;
    text += geoset ? "#---------------------- GeoSet " : "#---------------------- Texture ";
    text += std::to_string(record) + " ----------------------\n";
    for (int n = record_lines(random); n > 0; --n) {
      if (long_line_chance(random) == 0) {
        text.append(static_cast<std::size_t>(long_line_size(random)), '7');
        text += '\n';
        continue;
      }
      const int length = std::snprintf(line, sizeof line, "%d.%04d %d.%04d %d.%04d\n", coordinate(random) / 10000,
                                       std::abs(coordinate(random)) % 10000, coordinate(random) / 10000,
                                       std::abs(coordinate(random)) % 10000, coordinate(random) / 10000,
                                       std::abs(coordinate(random)) % 10000);
      text.append(line, static_cast<std::size_t>(length));
    }
    if (text.size() > (1 << 20)) {
      sink(text.data(), text.size());
      written += static_cast<long long>(text.size());
      text.clear();
    }
  }
  sink(text.data(), text.size());
}

inline std::string make_scene(long long size, unsigned long long seed) {
  std::string scene;
  generate_scene(size, seed, [&](const char* data, std::size_t length) { scene.append(data, length); });
  return scene;
}

}  // namespace scene_generator
