/*
 * Builds the list of sources to offer by combining three views: the files counted per source in
 * the catalogue, the drive table, and the connection and credential keys in key_value. For USB,
 * phone and cloud, the sources known to be present are added first, and the ones known only from
 * the catalogue follow as offline. The set of names already added links these passes, so their
 * order matters: an offline pass skips what an earlier pass has listed.
 */
#include "indexer/source_discovery.h"

#include <map>
#include <set>
#include <unordered_map>

#include "base/vocabulary.h"
#include "platform/drive_table.h"

namespace kolvanet {

namespace {

constexpr const char* kFolder = "\U0001F4C1";
constexpr const char* kDisk = "\U0001F4BE";
constexpr const char* kPhone = "\U0001F4F1";
constexpr const char* kCloud = "\u2601\uFE0F";

const std::string kLocal(wire_name(SourceType::Local));
const std::string kUsb(wire_name(SourceType::Usb));
const std::string kPhoneType(wire_name(SourceType::Phone));
const std::string kCloudType(wire_name(SourceType::Cloud));

struct SourceRow {
  std::string type;
  int64_t count = 0;
};

// The first character of a text ("?" for an empty one).
std::string first_char(const std::string& s) {
  if (s.empty()) return "?";
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  // Continuation bytes have the form 10xxxxxx, so the cut falls just before the next character's
  // lead byte.
  return s.substr(0, n);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Cuts to at most n bytes without splitting a character: for three characters of three bytes each
// and n = 8, bytes 8 and 7 are continuation bytes, so n falls back to 6 and two characters remain.
std::string utf8_prefix(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::vector<DetectedSource> detect_available_sources(Database& db) {
  auto c = db.conn();
  // Ordered map: a stable order for the kinds built from the catalogue's sources.
  std::map<std::string, SourceRow> table;
  {
    // Grouping by source gives one row per name; MAX picks a single type should a source's files
    // carry several.
    auto st = c->prepare("SELECT source, MAX(source_type) as source_type, COUNT(*) FROM files GROUP BY source");
    while (st.step()) {
      if (st.is_null(0)) continue;
      table[st.text(0)] = SourceRow{st.is_null(1) ? std::string() : st.text(1), st.int64(2)};
    }
  }
  auto count_of = [&](const std::string& name) -> int64_t {
    auto it = table.find(name);
    return it == table.end() ? 0 : it->second.count;
  };
  const std::vector<Drive> drives = current_drives();
  // The root of the drive named by a source's first character exists now.
  auto root_exists = [&](const std::string& name) {
    // A drive letter is one ASCII byte, so an empty name or one starting with a multi-byte
    // character has no drive.
    if (name.empty() || static_cast<unsigned char>(name[0]) >= 0x80) return false;
    auto d = find_drive(drives, name[0]);
    std::error_code ec;
    return d && std::filesystem::is_directory(d->root, ec);
  };

  std::vector<DetectedSource> out;
  std::set<std::string> named;
  auto add = [&](DetectedSource s) {
    // The name is stored before the move, which may leave s.name empty.
    named.insert(s.name);
    out.push_back(std::move(s));
  };

  for (const auto& d : drives) {
    std::error_code ec;
    if (d.kind != DriveKind::Fixed || !std::filesystem::is_directory(d.root, ec)) continue;
    std::string name = drive_source_name(d.letter);
    add({std::string(1, lower(d.letter)) + "-drive", name, name, kLocal, kFolder, true, count_of(name)});
  }

  std::vector<std::string> attached;
  try {
    auto st = c->prepare("SELECT key FROM key_value WHERE key LIKE 'usb_connected_%'");
    while (st.step()) {
      std::string_view key = st.text_view(0);
      // In LIKE, an underscore matches any character and ASCII case is ignored, so the 14-byte
      // prefix is compared again exactly before it is cut off.
      if (key.substr(0, 14) == "usb_connected_") attached.emplace_back(key.substr(14));
    }
  } catch (const DbError&) {
  }
  for (const auto& n : attached) {
    // Passing this check also guarantees that n[0] exists and is ASCII, which the lines below rely
    // on.
    if (!root_exists(n)) continue;
    std::string l(1, n[0]);
    add({"usb-" + std::string(1, lower(n[0])), n, "U盘/移动硬盘(" + l + "盘)", kUsb, kDisk, true, count_of(n)});
  }

  for (const auto& [s, row] : table) {
    // A source whose drive root exists now is not reported as offline, even if no connection key
    // names it.
    if (row.type != kUsb || named.count(s) || root_exists(s)) continue;
    std::string l = first_char(s);
    // Only a one-byte character is lowered; a longer one goes into the id unchanged.
    std::string id_letter = l.size() == 1 ? std::string(1, lower(l[0])) : l;
    add({"usb-offline-" + id_letter, s, "U盘/移动硬盘(" + l + "盘)", kUsb, kDisk, false, row.count});
  }

  try {
    auto st = c->prepare("SELECT key, value FROM key_value WHERE key LIKE 'phone_connected_%'");
    while (st.step()) {
      std::string model = st.is_null(1) ? std::string() : st.text(1);
      std::string name = phone_source_name(model);
      // Files may be catalogued under the derived source name or under the bare model; the derived
      // name wins when the catalogue has it.
      int64_t n = table.count(name) ? count_of(name) : count_of(model);
      add({"phone-" + utf8_prefix(model, 8), name, model, kPhoneType, kPhone, true, n});
    }
  } catch (const DbError&) {
  }
  for (const auto& [s, row] : table) {
    if (row.type != kPhoneType || named.count(s)) continue;
    add({"phone-offline-" + utf8_prefix(s, 8), s, s, kPhoneType, kPhone, false, row.count});
  }

  for (auto [key, name_view, credential] : {std::tuple{"baidu", kBaiduSource, "baidu_cookie"},
                                            std::tuple{"ali", kAliSource, "ali_refresh_token"}}) {
    const std::string name(name_view);
    int64_t n = count_of(name);
    const bool stored = c->try_query_int64_or(0, "SELECT COUNT(*) FROM key_value WHERE key = ?1", credential) > 0;
    // Either catalogued files or a stored credential is enough to list the service, so it appears
    // before its first file is catalogued.
    if (n > 0 || stored) add({key, name, name, kCloudType, kCloud, true, n});
  }
  for (const auto& [s, row] : table) {
    // Leaves the cloud sources not added above, which are shown as offline with their catalogued
    // count.
    if (row.type != kCloudType || named.count(s)) continue;
    add({"cloud-" + s, s, s, kCloudType, kCloud, false, row.count});
  }
  return out;
}

}  // namespace kolvanet
