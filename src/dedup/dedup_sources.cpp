/*
 * Lists the catalogue's sources first, then adds the drives that have no rows. The name links the
 * three inputs: row counts from the catalogue, connection states from detect_available_sources,
 * and drives from detect_drives. A source without a usable stored kind gets one from
 * display_kind_from_name.
 */
#include "dedup/dedup_sources.h"

#include <unordered_map>
#include <unordered_set>

#include "base/vocabulary.h"
#include "indexer/drive_list.h"
#include "indexer/source_discovery.h"
#include "platform/drive_table.h"

namespace kolvanet {

std::string display_kind_from_name(const std::string& name) {
  static constexpr std::string_view kPan = "盘";
  if (name.size() <= 2) return "已索引来源";
  if (name == kBaiduSource) return std::string(wire_name(SourceType::Cloud));
  if (!name.ends_with(kPan)) return "已索引来源";
  // Other names ending in 盘, such as those starting with A or B, skip the drive query and count as
  // a local disk.
  if (name[0] >= 'C' && name[0] <= 'Z') {
    switch (drive_kind(name[0])) {
      case DriveKind::Fixed: return "本地磁盘";
      case DriveKind::Removable: return "可移动磁盘";
      case DriveKind::Remote: return "网络驱动器";
      case DriveKind::Cdrom: return "光驱";
      case DriveKind::Unknown: return "外部磁盘";
    }
  }
  return "本地磁盘";
}

std::vector<DedupSource> get_dedup_sources(Database& db) {
  std::vector<DedupSource> out;
  {
    // The block ends the statement before detect_available_sources works on the same database.
    auto c = db.conn();
    auto st = c->prepare(
        "SELECT source, MAX(source_type), COUNT(*) AS n FROM files WHERE source IS NOT NULL GROUP BY source "
        "ORDER BY n DESC");
    while (st.step()) {
      DedupSource s;
      s.name = st.text(0);
      s.source_type = st.is_null(1) ? "" : st.text(1);
      s.total_files = static_cast<uint64_t>(st.int64(2));
      out.push_back(std::move(s));
    }
  }
  std::unordered_map<std::string, bool> connected;
  try {
    for (const auto& d : detect_available_sources(db)) connected[d.name] = d.is_connected;
  } catch (const std::exception&) {
    // Without states, catalogue sources show as not connected, while the drives added below count
    // as connected.
    connected.clear();
  }
  std::unordered_set<std::string> named;
  for (auto& s : out) {
    if (s.source_type.empty() || s.source_type == "已索引来源") s.source_type = display_kind_from_name(s.name);
    auto it = connected.find(s.name);
    s.is_connected = it != connected.end() && it->second;
    named.insert(s.name);
  }
  for (const auto& drive : detect_drives()) {
    if (named.count(drive.letter)) continue;
    auto it = connected.find(drive.letter);
    out.push_back({drive.letter, 0, it == connected.end() ? true : it->second, drive.drive_type});
  }
  return out;
}

}  // namespace kolvanet
