// Times the catalogue queries on a generated catalogue of 1,000,000 files (40% pictures with
// capture dates, a 2 KB embedding on half of them), side by side with the plain LIKE statements run
// by the sqlite3 command-line tool on the same file.
//
//   bench_queries [folder]   (default: a new temporary folder; an existing catalogue is reused)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "app/dispatcher.h"
#include "commands/file_services.h"
#include "db/database.h"
#include "db/name_index.h"
#include "platform/clock.h"

using namespace kolvanet;
using Clocks = std::chrono::steady_clock;

namespace {

constexpr int kRows = 1'000'000;

double ms_since(Clocks::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clocks::now() - t0).count();
}

void generate(Database& db) {
  const char* events[] = {"Beijing Trip", "Summer Holiday", "Wedding", "Birthday Party", "家庭聚会", "毕业典礼",
                          "Hiking", "Christmas", "Graduation", "春节", "Tokyo", "Paris 2019", "Kids", "Garden"};
  const char* users[] = {"anna", "li", "wang"};
  const char* docs[] = {"report", "invoice", "会议纪要", "合同", "notes", "thesis draft", "budget", "简历", "plan"};
  const char* doc_ext[] = {".docx", ".pdf", ".xlsx", ".txt", ".pptx"};
  const char* sources[] = {"C盘", "D盘", "E盘", "手机-Mi 10", "百度网盘"};
  const char* source_types[] = {"local", "local", "usb", "phone", "cloud"};
  std::mt19937_64 rng(42);
  auto w = db.write_lock();
  Connection& c = *w;
  const std::string blob(2048, '\x5a');
  auto t0 = Clocks::now();
  for (int base = 0; base < kRows; base += 50'000) {
    in_transaction(c, [&] {
      for (int i = base; i < base + 50'000 && i < kRows; ++i) {
        const int year = 2005 + static_cast<int>(rng() % 22), month = 1 + static_cast<int>(rng() % 12),
                  day = 1 + static_cast<int>(rng() % 28);
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, static_cast<int>(rng() % 24),
                      static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
        const int kind = static_cast<int>(rng() % 100);
        const int s = static_cast<int>(rng() % 5);
        const std::string user = users[rng() % 3];
        std::string type, name, folder;
        if (kind < 40) {
          type = "image";
          const std::string event = events[rng() % std::size(events)];
          char n[64];
          if (rng() % 2)
            std::snprintf(n, sizeof n, "IMG_%04d%02d%02d_%06d.jpg", year, month, day, static_cast<int>(rng() % 1000000));
          else
            std::snprintf(n, sizeof n, "DSC%05d.JPG", static_cast<int>(rng() % 100000));
          name = n;
          folder = "/home/" + user + "/Pictures/" + std::to_string(year) + "/" + event;
        } else if (kind < 48) {
          type = "video";
          name = "VID_" + std::to_string(rng() % 10000000) + ".mp4";
          folder = "/home/" + user + "/Videos/" + events[rng() % std::size(events)];
        } else if (kind < 68) {
          type = "document";
          name = std::string(docs[rng() % std::size(docs)]) + " " + std::to_string(rng() % 5000) +
                 doc_ext[rng() % std::size(doc_ext)];
          folder = "/home/" + user + "/Documents/work/" + std::to_string(year);
        } else if (kind < 78) {
          type = "audio";
          name = "track " + std::to_string(rng() % 100000) + ".mp3";
          folder = "/home/" + user + "/Music/album " + std::to_string(rng() % 800);
        } else if (kind < 83) {
          type = "software";
          name = "setup-" + std::to_string(rng() % 100000) + ".deb";
          folder = "/home/" + user + "/Downloads";
        } else {
          type = "other";
          name = "data_" + std::to_string(rng() % 1000000) + ".bin";
          folder = "/home/" + user + "/.cache/app" + std::to_string(rng() % 50);
        }
        const std::string path = folder + "/" + std::to_string(i) + "_" + name;
        auto st = c.prepare(
            "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at, "
            "embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        st.bind_all(path, name, static_cast<int64_t>(rng() % 50'000'000), type, sources[s], source_types[s],
                    std::string(date));
        const bool picture = type == "image";
        if (picture && rng() % 2) st.bind_blob(8, blob.data(), blob.size());
        else st.bind(8, nullptr);
        st.run();
        if (picture)
          c.execute("INSERT INTO exif_data (file_id, taken_at, camera_model) VALUES (?1, ?2, 'Pixel 7')",
                    c.last_insert_rowid(), std::string(date));
      }
    });
  }
  std::printf("generated %d rows in %.1f s\n", kRows, ms_since(t0) / 1000);
  t0 = Clocks::now();
  name_index_rebuild(c);
  std::printf("name index built in %.1f s\n", ms_since(t0) / 1000);
  c.exec("ANALYZE");
}

struct Runner {
  Dispatcher* d;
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

// The plain statements of the name search, timed by the sqlite3 tool (sum of both "real" times).
double sqlite3_like(const std::filesystem::path& db, const std::string& query) {
  const std::string pattern = "%" + query + "%";
  const std::string script = ".timer on\n"
                             "SELECT file_type, COUNT(*) FROM files WHERE (file_name LIKE '" + pattern +
                             "' OR file_path LIKE '" + pattern + "') GROUP BY file_type;\n"
                             "SELECT file_name, file_path, file_size, file_type, source, modified_at FROM files WHERE "
                             "(file_name LIKE '" + pattern + "' OR file_path LIKE '" + pattern +
                             "') ORDER BY modified_at DESC LIMIT 200;\n";
  const auto script_path = db.parent_path() / "like.sql";
  FILE* f = std::fopen(script_path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::vector<double> runs;
  for (int r = 0; r < 3; ++r) {
    const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script_path.string() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char line[4096];
    double total = 0;
    while (std::fgets(line, sizeof line, p)) {
      double real = 0;
      if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real * 1000;
    }
    pclose(p);
    runs.push_back(total);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kolvanet-bench-queries";
  std::filesystem::create_directories(dir);
  auto db = std::shared_ptr<Database>(Database::open(dir));
  if (db->conn()->query_int64("SELECT COUNT(*) FROM files").value_or(0) < kRows) generate(*db);

  auto core = std::make_shared<AppCore>();
  core->state.put<Database>(db);
  core->state.put<AiEngine>(std::make_shared<AiEngine>());
  core->state.put<Clock>(std::make_shared<Clock>());
  core->state.put<FileServices>(std::make_shared<FileServices>());
  Dispatcher d(command_table(), AppHandle(core), 1);
  Runner run{&d};

  std::printf("\n%-34s %12s %16s\n", "search (p50 of 11)", "kolvanet ms", "sqlite3 LIKE ms");
  for (const char* q : {"a", "20", "img", "wed", "家庭聚", "beijin", "thesis", "会议纪要"}) {
    const std::string args = std::string(R"({"query":")") + q + "\"}";
    run.time("search", args, 1);  // warm
    const double ours = run.time("search", args, 11);
    std::printf("%-34s %12.1f %16.1f\n", (std::string("search \"") + q + "\"").c_str(), ours, sqlite3_like(dir / "kolvanet.db", q));
  }
  size_t bytes = 0;
  const int64_t total = db->conn()
                            ->query_int64("SELECT COUNT(*) FROM files WHERE file_type IN ('image','video','document','audio')")
                            .value_or(0);
  run.time("get_timeline_files", "{}", 1);
  std::printf("\n%-34s %12.1f\n", "timeline first page (2000)", run.time("get_timeline_files", "{}", 11, &bytes));
  const std::string last = R"({"offset":)" + std::to_string(total - 2000) + "}";
  std::printf("%-34s %12.1f\n", "timeline last page (2000)", run.time("get_timeline_files", last, 11));
  std::printf("%-34s %12.1f\n", "timeline 2019 first page", run.time("get_timeline_files", R"({"yearFrom":2019})", 11));
  std::printf("%-34s %12.1f\n", "get_type_year_range", run.time("get_type_year_range", "{}", 11));
  run.time("get_memories", "{}", 1);
  std::printf("%-34s %12.1f\n", "get_memories", run.time("get_memories", "{}", 11, &bytes));
  std::printf("%-34s %12.1f\n", "generate_report", run.time("generate_report", "{}", 3));
  std::printf("%-34s %12.1f\n", "get_large_files", run.time("get_large_files", "{}", 5));
  std::printf("%-34s %12.1f\n", "get_dust_files_by_year 2010", run.time("get_dust_files_by_year", R"({"year":2010})", 5));
  return 0;
}
