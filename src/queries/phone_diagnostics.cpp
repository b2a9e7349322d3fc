/*
 * Gathers a report on phones from the key_value and files tables while holding the write lock
 * throughout. It reads the connected models first, then counts and samples the rows whose source
 * has the phone prefix, then looks at the sources derived from the models. Failures while stepping
 * through rows shorten a list instead of ending the report.
 */
#include "queries/phone_diagnostics.h"

#include <cstdio>

namespace kolvanet {

namespace {

// Ask this before reading the column as text, because SQLite leaves the reported type undefined
// once a value has been converted.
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

}  // namespace

PhoneDiagnostics phone_diagnostics(Database& db) {
  auto w = db.write_lock();
  Connection& c = *w;
  PhoneDiagnostics d;
  if (auto models = phone_models(c, false); models && !models->empty()) {
    std::string joined;
    for (const auto& m : *models) joined += (joined.empty() ? "" : ", ") + m;
    d.phone_connected_key = joined;
  }
  // Escaping makes any % or _ in the prefix literal; the % added after it is the wildcard.
  const std::string phone_sources = escape_like(kPhoneSourcePrefix) + "%";
  d.phone_files_count =
      c.try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source LIKE ?1 ESCAPE '\\'", phone_sources);
  {
    auto st = c.prepare(
        "SELECT source, file_name, file_type, modified_at FROM files WHERE source LIKE ?1 ESCAPE '\\' LIMIT 10");
    st.bind_all(phone_sources);
    try {
      while (st.step()) {
        // The LIMIT has already been applied, so skipped rows are not replaced and the sample can
        // hold fewer than ten. A NULL time is accepted and printed as None.
        if (!is_text(st, 0) || !is_text(st, 1) || !is_text(st, 2) || !(is_text(st, 3) || st.is_null(3))) continue;
        d.phone_files_sample.push_back("source=" + st.text(0) + " | file_name=" + st.text(1) +
                                       " | file_type=" + st.text(2) + " | modified=" +
                                       (st.is_null(3) ? "None" : "Some(" + quoted(st.text_view(3)) + ")"));
      }
    } catch (const DbError&) {
    }
  }
  // Counts here compare the whole source name, not the prefix. Files of a phone without a
  // connected key are therefore in phone_files_count but under no entry here, and a connected
  // phone without files is listed with 0.
  if (auto models = phone_models(c, false))
    for (const auto& m : *models)
      d.available_sources_phone.push_back(
          AvailableSource{phone_source_name(m), m, std::string(wire_name(SourceType::Phone)),
                          c.try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source=?1", phone_source_name(m)),
                          true});
  // The query has no ORDER BY, so the first phone is whichever row SQLite returns first. Without
  // one, source_stats_phone stays empty.
  auto first = phone_models(c, true);
  if (first && !first->empty()) {
    const std::string source = phone_source_name(first->front());
    PhoneSourceStats stats;
    stats.total = c.try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source=?1", source);
    stats.image_count = c.try_query_int64_or(0, "SELECT COUNT(*) FROM files WHERE source=?1 AND file_type='image'", source);
    auto st = c.prepare("SELECT modified_at FROM files WHERE source=?1 LIMIT 5");
    st.bind_all(source);
    try {
      while (st.step()) {
        // A missing time is shown as the word NULL so that it stays visible in the sample; other
        // values that are not text are skipped.
        if (st.is_null(0)) stats.modified_sample.push_back("NULL");
        else if (is_text(st, 0)) stats.modified_sample.push_back(st.text(0));
      }
    } catch (const DbError&) {
    }
    d.source_stats_phone = std::move(stats);
  }
  return d;
}

}  // namespace kolvanet
