/*
 * Rates a catalogued file by adding four terms, each worked out by its own function from the name,
 * the path, the size with the file type, or the source. The size term is scaled by 0.25 in the
 * sum, while the folder term comes back already scaled. With each term at its cap the score is
 * about 1.0: 0.25 + 0.3 + 0.25 + 0.2. KeepScorer computes the same sum as keep_priority_score but
 * remembers source terms in a map that its threads share under a mutex.
 */
#include "dedup/keep_score.h"

#include <cmath>

#include "base/unicode_case.h"
#include "base/vocabulary.h"

namespace kolvanet {
namespace {

// Markers of a copy, already lower-cased (the match is made on lower-cased text), in trial order.
constexpr std::string_view kCopyMarkers[] = {
    " - 备份", " - 副本", " 的副本", "_副本", "备份", "复件", "拷贝", " - backup", " - copy", " - copy",
    " - draft", " - final", " - old", " - v1", " - v2", " - v3", "_backup", "_copy", "_copy", "_draft",
    "_final", "_old", "_bak", "_v1", "_v2", "_v3", " - 1", " - 2", " - 3", "_1", "_2", "_3", "(1)", "(2)", "(3)",
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when every character of `rest` is an ASCII digit, a space, "(", ")", "-", "_", "（" or "）".
bool only_counter_characters(std::string_view rest) {
  // A full-width bracket takes three bytes in UTF-8, so it is matched and removed as a whole.
  static constexpr std::string_view kFullOpen = "\xEF\xBC\x88", kFullClose = "\xEF\xBC\x89";
  while (!rest.empty()) {
    const unsigned char c = rest[0];
    if (is_digit(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '_') {
      rest.remove_prefix(1);
    } else if (rest.starts_with(kFullOpen) || rest.starts_with(kFullClose)) {
      rest.remove_prefix(3);
    } else {
      return false;
    }
  }
  // An empty rest ends here too, so a marker at the very end of the stem counts.
  return true;
}

// Cuts at the last dot: "a.tar.gz" gives "a.tar", and ".cfg" gives an empty stem.
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (contains(text, w)) return true;
  return false;
}

constexpr double kOtherSourceTerm = 0.1 + 0.05;  // 0.15000000000000002, one ulp above 0.15

}  // namespace

bool is_copy_like_name(std::string_view file_name) {
  const std::string_view stem = stem_of(file_name);
  const std::string lower = to_lower_full(stem);
  const std::string_view low(lower);
  for (std::string_view marker : kCopyMarkers) {
    // The last occurrence is tested, which leaves the shortest rest. In "img_1234" the marker "_1"
    // leaves "234", so the name counts as a copy; "img_4567" holds no marker and goes on to the
    // number rules below.
    const size_t at = low.rfind(marker);
    if (at == std::string_view::npos) continue;
    if (only_counter_characters(low.substr(at + marker.size()))) return true;
  }
  const size_t n = stem.size();
  // A bracketed number at the end, "(" not being the first byte: "photo(12)", "a()".
  if (n >= 3 && stem[n - 1] == ')') {
    // In "photo(12)" i runs back from 7 to the bracket at 5. In "(12)" it reaches 0 and the rule
    // does not apply.
    size_t i = n - 2;
    while (i >= 1 && is_digit(stem[i])) --i;
    if (i >= 1 && stem[i] == '(') return true;
  }
  // A number after "_" or "-" that does not follow a letter or digit: "photo -2", "_7", "数_3".
  if (n >= 2 && is_digit(stem[n - 1])) {
    size_t i = n - 1;
    while (i > 0 && is_digit(stem[i - 1])) --i;
    if (i > 0) {
      const size_t c = i - 1;
      if (stem[c] == '_' || stem[c] == '-') {
        // "IMG_4567" has a letter before the separator and stays an ordinary name. The bytes of a
        // non-ASCII character are not ASCII letters, so "数_7" counts.
        if (c == 0 || stem[c - 1] == ' ' || !is_alnum(stem[c - 1])) return true;
      }
    }
  }
  return false;
}

double keep_name_term(std::string_view file_name) { return is_copy_like_name(file_name) ? 0.09 : 0.3; }

double keep_folder_term(std::string_view file_path) {
  static constexpr std::string_view kSystem[] = {"/windows/", "/program files/", "/system32/", "/syswow64/"};
  static constexpr std::string_view kBackup[] = {"备份", "backup", "archive", "/old/", "_bak", "/bak/"};
  static constexpr std::string_view kTransient[] = {"downloads", "下载", "desktop", "桌面", "/temp/", "/tmp/", "cache"};
  static constexpr std::string_view kCollection[] = {"documents", "pictures", "照片", "相册",
                                                     "photos",    "videos",   "music", "文档"};
  const std::string lower = to_lower_full(file_path);
  int d = 0;
  for (char c : lower)
    if (c == '/' || c == '\\') ++d;
  // With the cap, depth alone lowers m to 0.3 at the least.
  if (d > 10) d = 10;
  // The order matters: a backup folder below "/windows/" gets the system value. Both returns skip
  // depth and the other words, and their constants are already on the final scale (0.05 × 0.25 and
  // 0.35 × 0.25).
  if (contains_any(lower, kSystem)) return 0.0125;
  if (contains_any(lower, kBackup)) return 0.0875;
  double m = (static_cast<double>(d) / -10.0) * 0.7 + 1.0;
  if (contains_any(lower, kTransient)) m += -0.2;
  if (contains_any(lower, kCollection)) m += 0.5;
  // "/home/u/Downloads/a.jpg" has four separators: 1.0 - 0.28 - 0.2 = 0.52, which gives 0.13. The
  // same depth under "Pictures" makes 1.22, clamped to 1, which gives 0.25.
  return std::fmin(std::fmax(m, 0.0), 1.0) * 0.25;
}

double keep_size_term(int64_t file_size, std::string_view file_type) {
  // At 1 MiB x is about 13.86, which makes 0.55 for a document, 0.46 for an image and 0.92 for a
  // video. The caps below act from above only, so the minus infinity of an empty file passes
  // through.
  const double x = std::log(static_cast<double>(file_size));
  const auto cls = parse_file_class(file_type);
  if (cls == FileClass::Document) return std::fmin(x / 25.0, 0.7);
  if (cls == FileClass::Image) return std::fmin(x / 30.0, 0.6);
  if (cls == FileClass::Video) return std::fmin(x / 15.0, 1.0);
  return std::fmin(x / 20.0, 1.0);
}

double keep_source_term(std::string_view source, const std::function<DriveKind(char)>& kind_of) {
  // These sources are settled before the drive test, so `kind_of` is not asked about them.
  if (source == kBaiduSource || source == kWeiyunSource || source == kAliSource) return 0.1;
  // A drive source: one character, then "盘". Only an ASCII letter can name a drive.
  static constexpr std::string_view kPan = "盘";
  if (source.size() == 1 + kPan.size() && source.ends_with(kPan) && static_cast<unsigned char>(source[0]) < 0x80)
    return kind_of(source[0]) == DriveKind::Fixed ? 0.2 : kOtherSourceTerm;
  return kOtherSourceTerm;
}

double keep_priority_score(std::string_view file_name, std::string_view file_path, int64_t file_size,
                           std::string_view source, std::string_view file_type) {
  // Floating-point addition depends on its grouping; KeepScorer groups the terms the same way, so
  // change both together or their scores may differ in the last bits.
  return (0.25 * keep_size_term(file_size, file_type) + (keep_name_term(file_name) + keep_folder_term(file_path))) +
         keep_source_term(source, drive_kind);
}

double KeepScorer::operator()(std::string_view file_name, std::string_view file_path, int64_t file_size,
                              std::string_view source, std::string_view file_type) {
  double source_term;
  {
    // The lock is held while `kind_of_` runs, so two threads cannot both ask for one new source.
    // For the same reason `kind_of_` must not call back into this scorer. The other terms need no
    // shared state and are computed after the lock is released.
    std::lock_guard lock(mutex_);
    auto it = source_terms_.find(std::string(source));
    if (it == source_terms_.end())
      it = source_terms_.emplace(std::string(source), keep_source_term(source, kind_of_)).first;
    source_term = it->second;
  }
  return (0.25 * keep_size_term(file_size, file_type) + (keep_name_term(file_name) + keep_folder_term(file_path))) +
         source_term;
}

}  // namespace kolvanet
