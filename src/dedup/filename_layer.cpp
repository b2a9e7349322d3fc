#include "dedup/filename_layer.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

namespace kolvanet {

namespace {

// Tried in this order; compared byte for byte, letter case included.
constexpr std::array<std::string_view, 35> kCopyMarkers = {
    " - 备份", " - 副本", " 的副本", "_副本",   "备份",    "复件",    "拷贝",    " - backup", " - Copy",
    " - copy", " - draft", " - final", " - old",  " - v1",   " - v2",   " - v3",   "_backup",   "_Copy",
    "_copy",   "_draft",   "_final",   "_old",    "_bak",    "_v1",     "_v2",     "_v3",       " - 1",
    " - 2",    " - 3",     "_1",       "_2",      "_3",      "(1)",     "(2)",     "(3)"};

// A marker that is a separator and one digit: it marks a copy only when it ends the stem and the name
// without it exists (otherwise "_1" of IMG_1234 would make every numbered photo a copy of "IMG").
bool is_separated_number(std::string_view marker) {
  return marker == " - 1" || marker == " - 2" || marker == " - 3" || marker == "_1" || marker == "_2" ||
         marker == "_3";
}

// ASCII digits, space, "(", ")", "-", "_" and the full-width "（" and "）".
bool only_copy_characters(std::string_view rest) {
  for (size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if ((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '-' || c == '_') {
      ++i;
    } else if (rest.substr(i, 3) == "（" || rest.substr(i, 3) == "）") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Removes a trailing "(digits)" and the spaces before it from a stem of 4 or more bytes; spaces after
// the ")" stay.
std::string strip_copy_number(std::string_view stem) {
  if (stem.size() < 4) return std::string(stem);
  size_t end = stem.size();
  while (end > 0 && stem[end - 1] == ' ') --end;
  if (end < 2 || stem[end - 1] != ')') return std::string(stem);
  const size_t close = end - 1;
  size_t digits = close;
  while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9') --digits;
  if (digits == close || digits == 0 || stem[digits - 1] != '(') return std::string(stem);
  size_t start = digits - 1;
  while (start > 0 && stem[start - 1] == ' ') --start;
  return std::string(stem.substr(0, start)) + std::string(stem.substr(close + 1));
}

struct NameRow {
  DuplicateFile file;
  int64_t size = 0;
};

}  // namespace

std::string copy_name_key(std::string_view file_name, const std::function<bool(std::string_view)>& name_exists) {
  // The stem is everything before the last dot; the extension is the dot and what follows.
  const size_t dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);

  for (std::string_view marker : kCopyMarkers) {
    if (is_separated_number(marker)) {
      if (stem.size() < marker.size() || !stem.ends_with(marker)) continue;
      std::string key = strip_copy_number(stem.substr(0, stem.size() - marker.size())) + std::string(ext);
      if (key != file_name && name_exists(key)) return key;
      continue;
    }
    const size_t at = stem.find(marker);
    if (at == std::string_view::npos || !only_copy_characters(stem.substr(at + marker.size()))) continue;
    return strip_copy_number(stem.substr(0, at)) + std::string(ext);
  }
  return strip_copy_number(stem) + std::string(ext);
}

std::vector<DedupGroup> detect_filename_duplicates(DedupLayerContext& ctx) {
  std::vector<NameRow> rows;
  {
    auto c = ctx.db.conn();
    auto st = c->prepare_once("SELECT id, file_path, file_name, file_size, file_type, source FROM files WHERE "
                              "file_size > 10240" +
                              source_filter_clause(ctx.sources.size()));
    bind_sources(st, 1, ctx.sources);
    while (st.step()) {
      if (!row_has_types(st, {SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_TEXT, SQLITE_TEXT}))
        continue;
      NameRow r;
      r.file.file_id = st.int64(0);
      r.file.file_path = st.text(1);
      r.file.file_name = st.text(2);
      r.size = st.int64(3);
      r.file.file_size = uint64_t(std::max<int64_t>(r.size, 0));
      r.file.file_type = st.text(4);
      r.file.source = st.text(5);
      rows.push_back(std::move(r));
    }
  }
  const size_t n = rows.size();
  std::unordered_set<std::string_view> names;
  for (const auto& r : rows) names.insert(r.file.file_name);
  auto exists = [&](std::string_view name) { return names.count(name) > 0; };

  // Keys in the order they first appear, each with its candidates in candidate order.
  std::unordered_map<std::string, size_t> slot;
  std::vector<std::vector<size_t>> by_key;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2000 == 0) {
      ctx.report_progress("comparing", i, n, "文件名比对中... " + std::to_string(i) + "/" + std::to_string(n));
    }
    std::string key = copy_name_key(rows[i].file.file_name, exists);
    if (key == rows[i].file.file_name) continue;
    auto [it, fresh] = slot.try_emplace(std::move(key), by_key.size());
    if (fresh) by_key.emplace_back();
    by_key[it->second].push_back(i);
  }

  std::vector<DedupGroup> groups;
  for (const auto& members : by_key) {
    if (members.size() < 2) continue;
    DedupGroup g;
    g.group_id = "filename_" + std::to_string(groups.size() + 1);
    g.layer = DedupLayer::Filename;
    g.match_reason = kCopyNameReason;
    size_t best = 0;
    for (size_t k = 0; k < members.size(); ++k) {
      const NameRow& r = rows[members[k]];
      DuplicateFile m = r.file;
      m.quality_score = ctx.keep(m.file_name, m.file_path, r.size, m.source, m.file_type);
      m.match_confidence = r.size == rows[members.front()].size ? 1.0 : 0.5;
      g.total_size_bytes += m.file_size;
      g.files.push_back(std::move(m));
      if (g.files[k].quality_score > g.files[best].quality_score) best = k;
    }
    g.files[best].is_best = true;
    g.best_file_id = g.files[best].file_id;
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace kolvanet
