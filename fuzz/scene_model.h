// A deliberately plain model of scenetrim's rewrite, for checking the real
// filter against: it holds the whole input, splits it into lines and applies
// the rules one line at a time, with absolute line numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scene_model {

inline std::string rewrite(std::string_view input) {
  constexpr std::string_view geoset = "#---------------------- GeoSet ";
  constexpr std::string_view texture = "#---------------------- Texture";
  std::string output;
  std::int64_t target = 0;
  std::int64_t number = 0;
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    const std::size_t size = feed == std::string_view::npos ? input.size() : feed + 1;
    const std::string_view line = input.substr(0, size);
    input.remove_prefix(size);
    if (number == 0) {
      output += "0xdb0ace00 21   # header\n";
    } else {
      if (line.substr(0, geoset.size()) == geoset) {
        target = number + 18;
      } else if (line.substr(0, texture.size()) == texture) {
        target = number + 19;
      }
      if (number != target) {
        output += line;
      }
    }
    ++number;
  }
  return output;
}

}  // namespace scene_model
