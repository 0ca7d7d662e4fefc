// The table of rewrite cases that the rewrite's tests run on spans and the
// filter's tests run through files: one row a case, its input and the
// output it must give.
#pragma once

#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../fuzz/scene_model.h"

namespace scene_cases {

constexpr std::string_view header = "0xdb0ace00 21   # header\n";
constexpr std::string_view geoset = "#---------------------- GeoSet 3 \"hull\"\n";
constexpr std::string_view texture = "#---------------------- Texture 1 \"wood.rgb\"\n";

// A scene of `count` lines "line N\n", some of them replaced by other text.
struct Scene {
  std::vector<std::string> lines;

  explicit Scene(int count) {
    for (int number = 0; number < count; ++number) {
      lines.push_back("line " + std::to_string(number) + "\n");
    }
  }
  Scene& set(int number, std::string_view text) {
    lines.at(static_cast<std::size_t>(number)) = text;
    return *this;
  }
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& line : lines) {
      all += line;
    }
    return all;
  }
  // The expected output: the header line, then every line but line 0 and
  // the dropped ones.
  [[nodiscard]] std::string without(const std::set<int>& dropped) const {
    std::string all(header);
    for (std::size_t number = 1; number < lines.size(); ++number) {
      if (!dropped.contains(static_cast<int>(number))) {
        all += lines[number];
      }
    }
    return all;
  }
};

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

inline void PrintTo(const Case& row, std::ostream* os) { *os << row.name; }

inline std::string long_line(std::size_t size, char fill = 'x') { return std::string(size, fill) + "\n"; }

// A case on a scene: its text in, and out the header line and every line but
// line 0 and the `dropped` ones.
inline Case dropping(std::string name, const Scene& scene, const std::set<int>& dropped) {
  return {std::move(name), scene.text(), scene.without(dropped)};
}

inline std::vector<Case> cases() {
  const std::string nul_early("#-----\0----------------- GeoSet 1\n", 34);
  const std::string nul_late("#---------------------- GeoSet 1\0tail\n", 38);
  const std::string textures = "#---------------------- Textures\n";
  const std::string texture_word = "#---------------------- Texture\n";
  Scene crlf(30);
  for (auto& line : crlf.lines) {
    line.insert(line.size() - 1, "\r");
  }
  crlf.set(2, "#---------------------- GeoSet 1\r\n");
  const Scene geoset_scene = Scene(60).set(5, geoset);
  const std::string header_only(header);
  // clang-format off
  std::vector<Case> rows = {
      {"empty_input",                  "",                                 ""},
      {"one_line",                     "0xcafe 7 # old header\n",          header_only},
      {"one_line_without_feed",        "whatever",                         header_only},
      {"one_line_of_nul_and_percent",  std::string("%s%n\0%d\n", 8),       header_only},
      {"first_line_is_replaced_whole", long_line(1500) + "next\n",         header_only + "next\n"},
      {"first_line_of_a_megabyte",     long_line(1 << 20) + "next\n",      header_only + "next\n"},
      {"crlf_first_line",              "old\r\nnext\r\n",                  header_only + "next\r\n"},
      {"second_pass_drops_one_more",   scene_model::rewrite(geoset_scene.text()), Scene(60).set(5, geoset).without({23, 24})},
      dropping("geoset_drops_18_lines_on",            Scene(60).set(5, geoset),                                  {23}),
      dropping("texture_drops_19_lines_on",           Scene(60).set(30, texture),                                {49}),
      dropping("later_banner_replaces_pending_drop",  Scene(60).set(10, geoset).set(20, texture),                {39}),
      dropping("banner_on_the_target_is_kept",        Scene(60).set(5, geoset).set(23, texture),                 {42}),
      dropping("banners_in_a_row",                    Scene(60).set(3, geoset).set(4, texture).set(5, geoset),   {23}),
      dropping("records_one_after_another",           Scene(90).set(1, geoset).set(30, texture).set(60, geoset), {19, 49, 78}),
      dropping("banner_on_line_0_sets_no_drop",       Scene(30).set(0, geoset),                                  {}),
      dropping("target_beyond_the_end",               Scene(20).set(5, geoset),                                  {}),
      dropping("target_is_the_last_line",             Scene(24).set(5, geoset),                                  {23}),
      dropping("target_is_a_last_line_without_feed",  Scene(24).set(5, geoset).set(23, "end"),                   {23}),
      dropping("last_line_without_feed_is_copied",    Scene(3).set(2, "end"),                                    {}),
      dropping("empty_target_line",                   Scene(30).set(5, geoset).set(23, "\n"),                    {23}),
      dropping("comment_on_the_target_is_dropped",    Scene(30).set(5, geoset).set(12, "#\n").set(23, "# x\n"),  {23}),
      dropping("texture_word_may_run_on",             Scene(30).set(2, textures),                                {21}),
      dropping("texture_banner_ending_at_the_word",   Scene(30).set(2, texture_word),                            {21}),
      dropping("geoset_needs_its_blank",              Scene(30).set(2, "#---------------------- GeoSets\n")
                                                                .set(4, "#---------------------- GeoSet\t1\n")
                                                                .set(6, "#---------------------- GeoSet\n"),  {}),
      dropping("geoset_banner_is_the_last_bytes",     Scene(3).set(2, "#---------------------- GeoSet "),        {}),
      dropping("part_of_a_banner_is_the_last_bytes",  Scene(3).set(2, "#---------------------- Geo"),           {}),
      dropping("part_of_a_banner_is_the_last_line",   Scene(30).set(2, geoset).set(29, "#---------------------- Textu\n"), {20}),
      dropping("indented_banners_are_plain_lines",    Scene(30).set(2, " " + std::string(geoset))
                                                                .set(3, "\t" + std::string(texture)),          {}),
      dropping("banner_text_inside_a_line_is_plain",  Scene(30).set(2, "x" + std::string(geoset)),               {}),
      dropping("banner_after_1022_bytes_is_plain",    Scene(30).set(2, std::string(1022, 'x') + std::string(geoset)), {}),
      dropping("nul_in_the_banner_start_is_plain",    Scene(30).set(2, nul_early),                               {}),
      dropping("nul_after_the_banner_start_is_data",  Scene(30).set(2, nul_late),                                {20}),
      dropping("crlf_lines_keep_their_returns",       crlf,                                                      {20}),
      dropping("percent_signs_are_data",              Scene(4).set(1, "%s %d %n %%\n"),                          {}),
      dropping("long_line_counts_once",               Scene(60).set(5, geoset).set(10, long_line(2000)),         {23}),
      dropping("long_target_is_dropped_whole",        Scene(60).set(5, geoset).set(23, long_line(2000)),         {23}),
      dropping("long_line_before_target_kept_whole",  Scene(60).set(5, geoset).set(22, long_line(2000)),         {23}),
      dropping("line_of_1022_bytes_is_one_line",      Scene(30).set(1, long_line(1022)).set(2, geoset),          {20}),
      // Bytes of 0x80 and more, among them a feed and a "#" with the high bit set.
      dropping("bytes_of_0x80_and_more_are_data",     Scene(30).set(2, geoset).set(4, "# t\xc3\xaate \xca\x8a\xa3\xff\n")
                                                                .set(6, "\x8a#\xa3\n"),                       {20}),
      dropping("comment_lines_count_as_lines",        Scene(30).set(2, geoset).set(3, "# normals follow\n")
                                                                .set(9, "#\n").set(12, "#-\n"),           {20}),
      dropping("comment_line_on_the_target_is_dropped", Scene(30).set(2, geoset).set(20, "# mip level 3\n"),   {20}),
      dropping("hash_alone_is_the_last_byte",         Scene(3).set(2, "#"),                                      {}),
      dropping("hash_alone_is_the_last_byte_of_a_target", Scene(21).set(2, geoset).set(20, "#"),                {20}),
      dropping("hash_dash_alone_is_the_last_bytes",   Scene(3).set(2, "#-"),                                     {}),
  };
  // clang-format on
  // Lines of one width put the line feed that ends a window at every place
  // of the blocks the filter counts line feeds in.
  for (std::size_t width = 1; width <= 12; ++width) {
    Scene scene(80);
    for (std::size_t number = 0; number < scene.lines.size(); ++number) {
      const std::string digits = std::to_string(1000000000000 + number);
      scene.lines[number] = digits.substr(digits.size() - width) + "\n";
    }
    scene.set(3, geoset).set(40, texture);
    rows.push_back(dropping("lines_of_width_" + std::to_string(width), scene, {21, 59}));
  }
  return rows;
}

// Random scenes built from the pieces that matter: banners whole and cut
// short, line feeds, carriage returns, NUL bytes, "#", bytes of 0x80 and more
// (UTF-8 text, and a feed and a "#" with the high bit set) and long runs.
inline std::string random_scene(std::mt19937& random) {
  // clang-format off
  static const std::vector<std::string> pieces = {
      std::string(geoset), std::string(texture), "#---------------------- GeoSet", "#---------------------- Texture",
      "#----------", "#", "#-", "# normals follow\n", "\n", "\n", "\n", "\r\n", std::string(1, '\0'), "line\n", "1 2 3\n", "-0.25 7.5\n", std::string(70, 'x'),
      "# \xc3\x8a\n", "\x8a", "\xa3", "\xff",
  };
  // clang-format on
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 1500);  // often more than a page of output
  std::string scene;
  for (int n = count(random); n > 0; --n) {
    scene += pieces[piece(random)];
  }
  return scene;
}

}  // namespace scene_cases
