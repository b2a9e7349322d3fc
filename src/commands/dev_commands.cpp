// `phone_diag`: what the catalogue holds about phones, for diagnosing phone indexing.
#include "app/dispatcher.h"
#include "commands/registry.h"
#include "db/database.h"

namespace kolvanet {

namespace {

struct AvailableSource {
  std::string name;
  std::string display_name;
  std::string source_type = "phone";
  int64_t file_count = 0;
  bool is_connected = true;
  KV_FIELDS(name, display_name, source_type, file_count, is_connected)
};

struct PhoneSourceStats {
  int64_t total = 0;
  int64_t image_count = 0;
  std::vector<std::string> modified_sample;
  KV_FIELDS(total, image_count, modified_sample)
};

struct PhoneDiagnostics {
  std::optional<std::string> phone_connected_key;
  int64_t phone_files_count = 0;
  std::vector<std::string> phone_files_sample;
  std::vector<AvailableSource> available_sources_phone;
  std::optional<PhoneSourceStats> source_stats_phone;
  KV_FIELDS(phone_connected_key, phone_files_count, phone_files_sample, available_sources_phone, source_stats_phone)
};

bool is_text(const Statement& st, int col) { return sqlite3_column_type(st.raw(), col) == SQLITE_TEXT; }

// The values of the phone_connected_ rows that read as text; none when the query cannot run.
std::optional<std::vector<std::string>> phone_models(Connection& c, bool first_only) {
  try {
    auto st = c.prepare(first_only ? "SELECT value FROM key_value WHERE key LIKE 'phone_connected_%' LIMIT 1"
                                   : "SELECT value FROM key_value WHERE key LIKE 'phone_connected_%'");
    std::vector<std::string> out;
    try {
      while (st.step())
        if (is_text(st, 0)) out.push_back(st.text(0));
    } catch (const DbError&) {
    }
    return out;
  } catch (const DbError&) {
    return std::nullopt;
  }
}

int64_t count_or_zero(Connection& c, std::string_view sql, const std::string& source) {
  try {
    return c.query_int64(sql, source).value_or(0);
  } catch (const DbError&) {
    return 0;
  }
}

// A quoted text as a debugging printer writes it: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

PhoneDiagnostics phone_diag(Database& db) {
  auto w = db.write_lock();
  Connection& c = *w;
  PhoneDiagnostics d;
  if (auto models = phone_models(c, false); models && !models->empty()) {
    std::string joined;
    for (const auto& m : *models) joined += (joined.empty() ? "" : ", ") + m;
    d.phone_connected_key = joined;
  }
  try {
    d.phone_files_count = c.query_int64("SELECT COUNT(*) FROM files WHERE source LIKE '手机-%'").value_or(0);
  } catch (const DbError&) {
  }
  {
    auto st = c.prepare(
        "SELECT source, file_name, file_type, modified_at FROM files WHERE source LIKE '手机-%' LIMIT 10");
    try {
      while (st.step()) {
        if (!is_text(st, 0) || !is_text(st, 1) || !is_text(st, 2) || !(is_text(st, 3) || st.is_null(3))) continue;
        d.phone_files_sample.push_back("source=" + st.text(0) + " | file_name=" + st.text(1) +
                                       " | file_type=" + st.text(2) + " | modified=" +
                                       (st.is_null(3) ? "None" : "Some(" + quoted(st.text_view(3)) + ")"));
      }
    } catch (const DbError&) {
    }
  }
  if (auto models = phone_models(c, false))
    for (const auto& m : *models)
      d.available_sources_phone.push_back(
          AvailableSource{"手机-" + m, m, "phone", count_or_zero(c, "SELECT COUNT(*) FROM files WHERE source=?1", "手机-" + m), true});
  auto first = phone_models(c, true);
  if (first && !first->empty()) {
    const std::string source = "手机-" + first->front();
    PhoneSourceStats stats;
    stats.total = count_or_zero(c, "SELECT COUNT(*) FROM files WHERE source=?1", source);
    stats.image_count = count_or_zero(c, "SELECT COUNT(*) FROM files WHERE source=?1 AND file_type='image'", source);
    auto st = c.prepare("SELECT modified_at FROM files WHERE source=?1 LIMIT 5");
    st.bind_all(source);
    try {
      while (st.step()) {
        if (st.is_null(0)) stats.modified_sample.push_back("NULL");
        else if (is_text(st, 0)) stats.modified_sample.push_back(st.text(0));
      }
    } catch (const DbError&) {
    }
    d.source_stats_phone = std::move(stats);
  }
  return d;
}

}  // namespace

void register_dev_commands(CommandTable& t) { t.add("phone_diag", phone_diag, State<Database>{"db"}); }

}  // namespace kolvanet
