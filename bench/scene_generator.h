// A synthetic scene file of about a given size, the same for the same seed
// and kind, after a header line:
//   - sparse: GeoSet and Texture records of 15 to 70 short numeric lines
//     each, with now and then a line of some kilobytes, and no comment but
//     the header's;
//   - commented: shaped like examples/scene.txt: the record counts, then
//     records of 20 to 40 lines, banner included, whose first lines carry a
//     comment after their values ("6              # primitive type"), as do
//     one in seven of the others: about 19 % of all lines;
//   - comment_lines: the commented records with two comment lines in each
//     ("# normals follow", "# mip level 3"), so that a tenth of the lines
//     begin with "#" and two of every three such lines are no banner.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace scene_generator {

enum class Kind { sparse, commented, comment_lines };

namespace detail {

inline void append_banner(std::string& text, bool geoset, int record) {
  text += geoset ? "#---------------------- GeoSet " : "#---------------------- Texture ";
  text += std::to_string(record) + " ----------------------\n";
}

inline void append_sparse_record(std::string& text, int record, std::mt19937_64& random) {
  std::uniform_int_distribution<int> record_lines(15, 70);
  std::uniform_int_distribution<int> coordinate(-99999, 99999);
  std::uniform_int_distribution<int> long_line_chance(0, 4999);
  std::uniform_int_distribution<int> long_line_size(1000, 8000);
  char line[128];
  append_banner(text, random() % 3 != 0, record);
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
}

// A value padded to the comment column, as examples/scene.txt has them.
inline void append_commented(std::string& text, std::string_view value, std::string_view comment) {
  text += value;
  text.append(value.size() < 15 ? 15 - value.size() : 1, ' ');
  text += "# ";
  text += comment;
  text += '\n';
}

// Comment lines that no banner begins with, as people leave them.
inline void append_comment_line(std::string& text, std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      text += "# normals follow\n";
      break;
    case 1:
      text += "# mip level " + std::to_string(random() % 8) + "\n";
      break;
    case 2:
      text += "#\n";
      break;
    default:
      text += "# lod " + std::to_string(random() % 4) + ", exported by hand\n";
      break;
  }
}

inline void append_commented_record(std::string& text, int record, std::mt19937_64& random,
                                    bool comment_lines = false) {
  std::uniform_int_distribution<int> record_lines(20, 40);
  std::uniform_int_distribution<int> coordinate(-99999, 99999);
  std::uniform_int_distribution<int> colour(0, 255);
  std::uniform_int_distribution<int> comment_chance(0, 6);
  char line[128];
  const bool geoset = random() % 3 != 0;
  const int lines = record_lines(random);
  append_banner(text, geoset, record);
  int n = 1;
  if (geoset) {
    append_commented(text, std::to_string(random() % 10), "primitive type");
    append_commented(text, std::to_string(lines - 3), "vertex count");
    n += 2;
  } else {
    append_commented(text, "\"texture" + std::to_string(record) + ".rgb\"", "file name");
    n += 1;
  }
  // Before two of the record's data lines, a comment line of its own.
  std::uniform_int_distribution<int> comment_before(n, lines - 1);
  const int first_comment = comment_lines ? comment_before(random) : -1;
  const int second_comment = comment_lines ? comment_before(random) : -1;
  for (int item = 0; n < lines; ++n, ++item) {
    if (n == first_comment) {
      append_comment_line(text, random);
    }
    if (n == second_comment) {
      append_comment_line(text, random);
    }
    const int length = geoset ? std::snprintf(line, sizeof line, "%d.%04d %d.%04d %d.%04d", coordinate(random) / 10000,
                                              std::abs(coordinate(random)) % 10000, coordinate(random) / 10000,
                                              std::abs(coordinate(random)) % 10000, coordinate(random) / 10000,
                                              std::abs(coordinate(random)) % 10000)
                              : std::snprintf(line, sizeof line, "%d %d %d %d", colour(random), colour(random),
                                              colour(random), colour(random));
    const std::string_view value(line, static_cast<std::size_t>(length));
    if (comment_chance(random) == 0) {
      append_commented(text, value, (geoset ? "vertex " : "texel row ") + std::to_string(item));
    } else {
      text += value;
      text += '\n';
    }
  }
}

}  // namespace detail

// Calls `sink(data, size)` with the scene's bytes, a megabyte or so at a time.
template <typename Sink>
void generate_scene(long long size, unsigned long long seed, Sink sink, Kind kind = Kind::sparse) {
  std::mt19937_64 random(seed);
  std::string text = "0x00000000 20   # header\n";
  if (kind != Kind::sparse) {
    detail::append_commented(text, "999999", "number of GeoSets");
    detail::append_commented(text, "999999", "number of Textures");
  }
  long long written = 0;
  for (int record = 0; written + static_cast<long long>(text.size()) < size; ++record) {
    if (kind != Kind::sparse) {
      detail::append_commented_record(text, record, random, kind == Kind::comment_lines);
    } else {
      detail::append_sparse_record(text, record, random);
    }
    if (text.size() > (1 << 20)) {
      sink(text.data(), text.size());
      written += static_cast<long long>(text.size());
      text.clear();
    }
  }
  sink(text.data(), text.size());
}

inline std::string make_scene(long long size, unsigned long long seed, Kind kind = Kind::sparse) {
  std::string scene;
  generate_scene(
      size, seed, [&](const char* data, std::size_t length) { scene.append(data, length); }, kind);
  return scene;
}

}  // namespace scene_generator
