#pragma once
// Pictures and videos made at test time by outside tools (ImageMagick, ffmpeg), and a P6 reader so
// that those tools can judge our decoders.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image.h"
#include "test_util.h"

namespace kolvanet::test {

inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line of the test's own making; true on exit status 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline bool have_tool(const char* name) { return run(std::string("command -v ") + name); }

// The first line a command prints.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A binary PPM (P6, maxval 255) as an RGB picture.
inline std::optional<Image> read_ppm(const std::filesystem::path& p) {
  const std::string s = read_file(p);
  int w = 0, h = 0, max = 0, used = 0;
  if (std::sscanf(s.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255) return std::nullopt;
  Image img(w, h, 3);
  if (s.size() < size_t(used) + 1 + img.pixels.size()) return std::nullopt;
  std::copy(s.begin() + used + 1, s.begin() + used + 1 + long(img.pixels.size()), img.pixels.begin());
  return img;
}

// Makes a video of colour sections with ffmpeg: each {colour, seconds} in turn, 10 frames a second,
// a key frame every second.
inline bool make_video(const std::filesystem::path& out, const std::vector<std::pair<std::string, int>>& sections,
                       const std::string& size = "480x270") {
  std::string cmd = "ffmpeg -v error -y";
  std::string filter;
  for (size_t i = 0; i < sections.size(); ++i) {
    cmd += " -f lavfi -i color=c=" + sections[i].first + ":s=" + size + ":r=10:d=" + std::to_string(sections[i].second);
    filter += "[" + std::to_string(i) + ":v]";
  }
  filter += "concat=n=" + std::to_string(sections.size()) + ":v=1[v]";
  cmd += " -filter_complex '" + filter + "' -map '[v]' -c:v mpeg4 -q:v 3 -g 10 -pix_fmt yuv420p " + quoted(out);
  return run(cmd);
}

}  // namespace kolvanet::test
