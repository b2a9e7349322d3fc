// Times the catalogue queries on generated catalogues of 10,000, 100,000 and 1,000,000 files (40%
// pictures with capture dates, a 2 KB embedding on half of them). Each name search is printed over
// its floor, the single COUNT(*) over the same LIKE run by the sqlite3 tool, beside grep over a file
// of every path, with its match count against the LIKE's; the report over one pass of an index.
//
//   bench_queries [--names] [folder [rows...]]   (one catalogue per size in folder/<rows>, reused when
//   there; --names times the name search alone, with where its time goes, for texts with and
//   without "/", and the first search after another writer's changes)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "catalogue.h"
#include "commands/dispatcher.h"
#include "commands/file_services.h"
#include "db/database.h"
#include "db/name_index.h"
#include "db/sqlite.h"
#include "platform/clock.h"

using namespace kolvanet;
using Clocks = std::chrono::steady_clock;

namespace {

double ms_since(Clocks::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clocks::now() - t0).count();
}

struct Runner {
  Dispatcher* d;
  // The 50th and 99th percentiles of `runs` calls.
  std::pair<double, double> percentiles(const std::string& name, const std::string& args, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clocks::now();
      d->invoke_inline(name, CallArgs::parse(args), [&](bool, std::string) {});
      t.push_back(ms_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 99 / 100)]};
  }
  double time(const std::string& name, const std::string& args, int runs, size_t* bytes = nullptr) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto t0 = Clocks::now();
      std::string out;
      d->invoke_inline(name, CallArgs::parse(args), [&](bool ok, std::string json) {
        if (!ok) std::fprintf(stderr, "%s failed: %s\n", name.c_str(), json.c_str());
        out = std::move(json);
      });
      t.push_back(ms_since(t0));
      if (bytes) *bytes = out.size();
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
};

// Runs a shell command and answers its output.
std::string shell_output(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// The floor of a name search: the single COUNT(*) over the search's LIKE, run by the sqlite3 tool
// (median of three "real" times). Answers (ms, count).
std::pair<double, int64_t> sqlite3_count_like(const std::filesystem::path& db, const std::string& query) {
  const std::string pattern = "%" + escape_like(query) + "%";
  const auto script_path = db.parent_path() / "like.sql";
  FILE* f = std::fopen(script_path.c_str(), "w");
  std::fprintf(f,
               ".timer on\nSELECT COUNT(*) FROM files WHERE file_name LIKE '%s' ESCAPE '\\' OR file_path LIKE '%s' "
               "ESCAPE '\\';\n",
               pattern.c_str(), pattern.c_str());
  std::fclose(f);
  std::vector<double> runs;
  int64_t count = -1;
  for (int r = 0; r < 3; ++r) {
    const std::string out = shell_output("sqlite3 '" + db.string() + "' < '" + script_path.string() + "' 2>&1");
    double real = 0;
    const auto at = out.find("Run Time: real ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Run Time: real %lf", &real);
    count = std::atoll(out.c_str());
    runs.push_back(real * 1000);
  }
  std::sort(runs.begin(), runs.end());
  return {runs[1], count};
}

// What a user would run instead: grep -c -i -F over a file of every path (names included), median
// of three runs, process start included.
double grep_names(const std::filesystem::path& names, const std::string& query) {
  std::vector<double> runs;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clocks::now();
    shell_output("grep -c -i -F -- '" + query + "' '" + names.string() + "'");
    runs.push_back(ms_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

int64_t counts_all(const std::string& reply) {
  const auto at = reply.find("\"all\":");
  return at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + 6);
}

// Where a name search's time goes: the match in memory alone (counts and the page's ids) against the
// whole command (the page's rows read from the catalogue and the reply made).
double memory_p50(Database& db, const std::string& q, int runs) {
  std::vector<double> t;
  auto c = db.pooled_conn();
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clocks::now();
    name_memory_search(*c, q, std::nullopt, 200);
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void run_size(const std::filesystem::path& dir, int rows, bool pasted, bool names_only) {
  std::printf("\n=== %d rows (load %.1f) ===\n", rows, bench::load_average());
  auto db = bench::bench_catalogue(dir, rows);
  const auto names = dir / "paths.txt";
  if (!std::filesystem::exists(names))
    shell_output("sqlite3 '" + (dir / "kolvanet.db").string() + "' 'SELECT file_path FROM files' > '" +
                 names.string() + "'");

  auto core = std::make_shared<AppCore>();
  core->state.put<Database>(db);
  core->state.put<AiEngine>(std::make_shared<AiEngine>());
  core->state.put<Clock>(std::make_shared<Clock>());
  core->state.put<FileServices>(std::make_shared<FileServices>());
  Dispatcher d(command_table(), AppHandle(core), 1);
  Runner run{&d};

  // The catalogue file: its size as found, and the bytes its pages use once this version dropped the
  // indexes it no longer keeps (the file itself shrinks only by a VACUUM).
  {
    auto c = db->conn();
    const double used = double(c->query_int64_or(0, "PRAGMA page_count") - c->query_int64_or(0, "PRAGMA freelist_count")) *
                        double(c->query_int64_or(0, "PRAGMA page_size"));
    std::printf("catalogue file %.1f MB, pages in use %.1f MB (%.0f bytes per file)\n",
                double(std::filesystem::file_size(dir / "kolvanet.db")) / 1e6, used / 1e6, used / rows);
  }
  const auto load0 = Clocks::now();
  name_memory_load(*db);
  const double loaded = ms_since(load0);
  const size_t bytes_held = name_memory_bytes(*db->conn());
  const double per_file = double(bytes_held) / rows;
  std::printf("names in memory: loaded in %.0f ms, %.1f MB, %.0f bytes per file (target ≤ 80: %s)\n", loaded,
              double(bytes_held) / 1e6, per_file, bench::verdict(per_file <= 80));

  // Texts without "/" are matched against names and folder names; those with "/" across the joins of
  // folders and names (a folder's end and the next name's start).
  const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
      {"without \"/\"", {"a", "e", "20", "img", "home", "wed", "家庭聚", "beijin", "thesis", "会议纪要", "100%", "_"}},
      {"with \"/\"",
       {"/selected", "dcim/", "/", "a/", "/home/", "pictures/2019", "/wedding/", "work/20", "s/2", "/img_2019", "聚会/",
        "es/bei"}},
  };
  for (const auto& [label, queries] : groups) {
    std::printf("\n%-14s %8s %8s %9s %9s %9s %8s %8s  %s\n", label, "p50 ms", "p99 ms", "match ms", "floor ms",
                "grep ms", "matches", "LIKE", "verdict (p50 ≤ 20, p99 ≤ 50)");
    for (const char* q : queries) {
      const std::string args = std::string(R"({"query":")") + q + "\"}";
      std::string reply;
      d.invoke_inline("search", CallArgs::parse(args), [&](bool, std::string json) { reply = std::move(json); });
      const auto [p50, p99] = run.percentiles("search", args, 100);
      const double match = memory_p50(*db, q, 20);
      const auto [floor, like_count] = sqlite3_count_like(dir / "kolvanet.db", q);
      const double grep = grep_names(names, q);
      const int64_t ours_count = counts_all(reply);
      std::printf("%-14s %8.1f %8.1f %9.1f %9.1f %9.1f %8lld %8lld  %s, %s, p50 %.2fx grep\n",
                  (std::string("\"") + q + "\"").c_str(), p50, p99, match, floor, grep,
                  static_cast<long long>(ours_count), static_cast<long long>(like_count),
                  bench::verdict(p50 <= 20 && p99 <= 50), ours_count == like_count ? "same count" : "COUNT DIFFERS",
                  p50 / std::max(grep, 0.01));
    }
  }

  // Another writer (the sqlite3 tool) renames a thousand files, then names them back: the first
  // search after each reads the changed rows, the second finds nothing to read.
  std::printf("\n%-40s %9s %9s %8s %8s\n", "after the sqlite3 tool", "first ms", "next ms", "matches", "LIKE");
  const std::string db_file = (dir / "kolvanet.db").string();
  for (const auto& [label, sql] : std::vector<std::pair<const char*, const char*>>{
           {"renamed 1,000 files", "UPDATE files SET file_name = file_name || 'ibex' WHERE id % 1000 = 0"},
           {"named them back", "UPDATE files SET file_name = substr(file_name, 1, length(file_name) - 4) "
                               "WHERE id % 1000 = 0 AND file_name LIKE '%ibex'"}}) {
    shell_output("sqlite3 '" + db_file + "' \"" + sql + "\"");
    const std::string args = R"({"query":"ibex"})";
    std::string reply;
    auto t0 = Clocks::now();
    d.invoke_inline("search", CallArgs::parse(args), [&](bool, std::string json) { reply = std::move(json); });
    const double first = ms_since(t0);
    const double next = run.time("search", args, 11);
    const int64_t like_count = sqlite3_count_like(dir / "kolvanet.db", "ibex").second;
    std::printf("%-40s %9.1f %9.1f %8lld %8lld  %s\n", label, first, next, static_cast<long long>(counts_all(reply)),
                static_cast<long long>(like_count), counts_all(reply) == like_count ? "same count" : "COUNT DIFFERS");
  }
  if (names_only) return;
  if (pasted) {
    // Long texts pasted into the box: letters at random, and words of file names over and over (many
    // common trigrams). The sqlite3 tool refuses LIKE patterns over 50,000 bytes.
    std::mt19937 rng(3);
    std::printf("\n%-34s %12s %s\n", "pasted text (p50 of 3)", "ours ms", "verdict (≤ 1 s)");
    for (size_t size : {size_t(40'000), size_t(100'000), size_t(1'000'000)}) {
      for (int kind = 0; kind < 2; ++kind) {
        std::string q;
        while (q.size() < size) q += kind ? std::string("IMG_2019 wedding 家庭聚会 ") : std::string(1, char('a' + rng() % 26));
        const double ours = run.time("search", R"({"query":")" + q + R"("})", 3);
        char label[64];
        std::snprintf(label, sizeof label, "%zu KB %s", size / 1000, kind ? "of file-name words" : "of random letters");
        std::printf("%-34s %12.1f %s\n", label, ours, bench::verdict(ours <= 1000));
      }
    }
  }

  size_t bytes = 0;
  const int64_t total = db->conn()
                            ->query_int64("SELECT COUNT(*) FROM files WHERE file_type IN ('image','video','document','audio')")
                            .value_or(0);
  run.time("get_timeline_files", "{}", 1);
  std::printf("\n%-34s %9.1f\n", "timeline first page (2000)", run.time("get_timeline_files", "{}", 11, &bytes));
  const std::string last = R"({"offset":)" + std::to_string(total - 2000) + "}";
  std::printf("%-34s %9.1f\n", "timeline last page (2000)", run.time("get_timeline_files", last, 11));
  std::printf("%-34s %9.1f\n", "timeline 2019 first page", run.time("get_timeline_files", R"({"yearFrom":2019})", 11));
  std::printf("%-34s %9.1f\n", "get_type_year_range", run.time("get_type_year_range", "{}", 11));
  run.time("get_memories", "{}", 1);
  std::printf("%-34s %9.1f\n", "get_memories", run.time("get_memories", "{}", 11, &bytes));
  // The report's floor: one read of the table's covering (source, file_size) index, the narrowest
  // the report has to pass over once.
  const auto floor = bench::run_shell("sqlite3 '" + (dir / "kolvanet.db").string() +
                                      "' 'SELECT COUNT(*), SUM(file_size) FROM files INDEXED BY idx_files_source_size' "
                                      ">/dev/null");
  const double report = run.time("generate_report", "{}", 3);
  std::printf("%-34s %9.1f   floor (one index pass, sqlite3) %.1f ms   target 1000 ms  %s\n", "generate_report",
              report, floor.wall * 1000, bench::verdict(report <= 1000));
  std::printf("%-34s %9.1f\n", "get_large_files", run.time("get_large_files", "{}", 5));
  std::printf("%-34s %9.1f\n", "get_dust_files_by_year 2010", run.time("get_dust_files_by_year", R"({"year":2010})", 5));
}

}  // namespace

int main(int argc, char** argv) {
  const bool names_only = argc > 1 && std::string(argv[1]) == "--names";
  if (names_only) {
    --argc;
    ++argv;
  }
  const std::filesystem::path dir =
      argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kolvanet-bench-queries";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
  for (int rows : sizes) run_size(dir / std::to_string(rows), rows, rows == sizes.back(), names_only);
  return 0;
}
