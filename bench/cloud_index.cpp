// Times the catalogue side of a cloud index run (the network walk left out): a drive listing of FILES
// entries in folders of 1,000 written into an empty catalogue (transactions of 500, name index kept in
// step), the rerun with nothing changed, and a rerun with 1% changed; beside it the sqlite3 tool
// inserting the same rows into the same schema (files and name index) in one transaction, the floor a
// writer of these rows cannot beat.
// Then the one-time move of the same rows, written by an earlier version without their drive's mark,
// into the drive's key space (as the first start of this version does), beside the sqlite3 tool's one
// UPDATE of the same rows, and the check of every later start, which finds nothing to move.
// Then a whole Baidu Pan run (walk, judging of every reply, bounds, write) of the same drive served by
// an in-process stand-in, once with every request answered and once with 1% of them throttled (429 with
// Retry-After: 1) before being answered. The provider's pace and the waits are kept on a virtual clock
// and printed beside the time our code took, so the figures do not depend on the provider.
//   build/bin/bench_cloud_index [FILES...]   (default: 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <atomic>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "cloud/baidu_client.h"
#include "cloud/cloud_index.h"
#include "cloud/cloud_run.h"
#include "cloud/cloud_state.h"
#include "db/database.h"
#include "platform/http_fake.h"

using namespace kolvanet;
using bench::Clock;
using bench::seconds_since;

namespace {

CloudListing make_listing(size_t files) {
  CloudListing l;
  l.entries.reserve(files + files / 1000 + 1);
  for (size_t i = 0; i < files; ++i) {
    CloudFile f;
    f.path = "/bench/F" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ".jpg";
    f.name = "IMG_" + std::to_string(i) + ".jpg";
    f.size = 2'000'000 + i;
    f.modified_at = "2024-01-01 00:00:00";
    f.mime_type = "image/jpg";
    l.entries.push_back(std::move(f));
    if (i % 1000 == 999) l.entries.push_back(CloudFile{"/bench/F" + std::to_string(i / 1000), "F", 0, true, "", "inode/directory"});
  }
  return l;
}

// The Baidu list API over FILES files in folders of 1,000 below /bench; every `throttle_every`-th
// request (0: none) is answered 429 once before it is answered.
http::Response baidu_stand_in(const http::Request& r, size_t files, size_t throttle_every, std::atomic<size_t>& n,
                              std::atomic<size_t>& throttled) {
  http::Response resp;
  resp.status = 200;
  if (++n % (throttle_every ? throttle_every : SIZE_MAX) == 0) {
    ++throttled;
    resp.status = 429;
    resp.headers.emplace_back("retry-after", "1");
    return resp;
  }
  auto param = [&](const std::string& name) {
    size_t at = r.url.find(name + "=");
    size_t end = r.url.find('&', at);
    return r.url.substr(at + name.size() + 1, end - at - name.size() - 1);
  };
  std::string dir = param("dir");
  for (size_t i; (i = dir.find("%2F")) != std::string::npos;) dir.replace(i, 3, "/");
  size_t start = std::stoull(param("start"));
  const size_t folders = (files + 999) / 1000;
  nlohmann::json list = nlohmann::json::array();
  auto item = [](const std::string& path, std::string name, bool dir, size_t i) {
    return nlohmann::json{{"server_filename", std::move(name)}, {"path", path}, {"size", dir ? 0 : 2'000'000 + i},
                          {"isdir", dir ? 1 : 0}, {"server_mtime", 1704067200}, {"category", 3}, {"fs_id", i}};
  };
  if (dir == "/") {
    if (start == 0) list.push_back(item("/bench", "bench", true, 0));
  } else if (dir == "/bench") {
    for (size_t f = start; f < folders && f < start + 500; ++f) list.push_back(item("/bench/F" + std::to_string(f), "F", true, f));
  } else {
    size_t folder = std::stoull(dir.substr(dir.rfind('F') + 1));
    for (size_t i = folder * 1000 + start; i < std::min(files, folder * 1000 + 1000) && i < folder * 1000 + start + 500; ++i)
      list.push_back(item(dir + "/IMG_" + std::to_string(i) + ".jpg", "IMG_" + std::to_string(i) + ".jpg", false, i));
  }
  resp.body = nlohmann::json{{"errno", 0}, {"list", list}}.dump();
  return resp;
}

// One whole run on a fresh catalogue: wall time, rows written, requests, retries and virtual waits.
void whole_run(size_t files, size_t throttle_every, const char* label) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  const std::filesystem::path dir = tmpl;
  {
    auto db = Database::open(dir);
    std::atomic<size_t> n{0}, throttled{0};
    auto client = std::make_shared<http::FakeClient>(
        [&](const http::Request& r) { return baidu_stand_in(r, files, throttle_every, n, throttled); });
    auto virtual_ms = std::make_shared<std::atomic<int64_t>>(0);
    CloudTime time;
    time.now = [virtual_ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(virtual_ms->load())); };
    time.sleep = [virtual_ms](std::chrono::milliseconds d) { *virtual_ms += d.count(); };
    auto pace = std::make_shared<CloudPace>(kBaiduInterval, CloudRunEnvironment{time, CloudLimits{}});
    BaiduClient baidu{client, "http://127.0.0.1:9", pace};
    CloudIndexSpec spec;
    spec.source = "百度网盘";
    spec.mark = kBaiduKeyMark;
    spec.file_type = [](const CloudFile&) { return std::string("image"); };
    const AppHandle app(std::make_shared<AppCore>());
    const CloudStopMark stop(app, spec.source);

    auto t = Clock::now();
    const StoredRows stored = read_cloud_rows(*db, spec.source);
    const StoredKeys keys = stored_keys(stored, spec.mark);
    CloudListing listing;
    listing.entries = baidu_walk_dir(baidu, "BDUSS=bench", "/", 0, listing, &keys);
    auto changes = write_cloud_listing(*db, app, spec, listing, stored, stop);
    double s = seconds_since(t);
    std::printf("%7zu files  %-22s %8.3f s  %s, %zu written, %zu requests, %zu throttled, %llu retries, "
                "%.0f s of pace and back-off on the provider's clock\n",
                files, label, s, listing.failed() ? "INCOMPLETE" : "complete", changes.size(), n.load(),
                throttled.load(), static_cast<unsigned long long>(pace->retries_done()), virtual_ms->load() / 1000.0);
  }
  std::filesystem::remove_all(dir);
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  int status = 0;
  for (size_t files : sizes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    auto db = Database::open(dir / "ours");
    Database::open(dir / "ref");  // the same schema for the reference
    CloudListing listing = make_listing(files);
    CloudIndexSpec spec;
    spec.source = "百度网盘";
    spec.mark = kBaiduKeyMark;
    spec.file_type = [](const CloudFile&) { return std::string("image"); };
    const AppHandle app(std::make_shared<AppCore>());
    const CloudStopMark stop(app, spec.source);

    auto timed = [&](const char* label) {
      auto t = Clock::now();
      auto changes = write_cloud_listing(*db, app, spec, listing, read_cloud_rows(*db, spec.source), stop);
      double s = seconds_since(t);
      std::printf("%7zu files  %-22s %8.3f s  %7.1f us/file  (%zu written)\n", files, label, s, s * 1e6 / files,
                  changes.size());
      return s;
    };
    double first = timed("first run");
    timed("rerun, unchanged");
    for (size_t i = 0; i < listing.entries.size(); i += 100) listing.entries[i].modified_at = "2024-02-02 00:00:00";
    timed("rerun, 1% changed");

    // The reference: the sqlite3 tool inserting the same rows.
    {
      std::ofstream sql(dir / "insert.sql");
      sql << "BEGIN;\n";
      for (const auto& f : make_listing(files).entries) {
        if (f.is_dir) continue;
        sql << "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) "
               "VALUES ("
            << sql_text(cloud_catalogue_path(kBaiduKeyMark, f.path)) << "," << sql_text(f.name) << "," << f.size
            << ",'image','百度网盘','cloud'," << sql_text(f.modified_at) << ");\n";
      }
      sql << "COMMIT;\n";
    }
    auto t = Clock::now();
    std::string cmd = "sqlite3 '" + (dir / "ref" / "kolvanet.db").string() + "' < '" + (dir / "insert.sql").string() + "'";
    int rc = std::system(cmd.c_str());
    double ref = seconds_since(t);
    std::printf("%7zu files  %-22s %8.3f s  %7.1f us/file\n", files, "sqlite3 tool, 1 tx", ref, ref * 1e6 / files);
    double ratio = first / ref;
    std::printf("%7zu files  verdict: first run %.2fx the sqlite3 tool's bulk insert — %s\n", files, ratio,
                rc != 0 ? "reference failed" : ratio <= 2.0 ? "OK (within 2x of the floor)" : "SLOW");
    if (rc != 0) status = 1;
    // Rows of an earlier version: the same listing written without the mark.
    {
      auto old_db = Database::open(dir / "old");
      CloudIndexSpec unmarked = spec;
      unmarked.mark = "";
      write_cloud_listing(*old_db, app, unmarked, make_listing(files), {}, stop);
      old_db.reset();
      std::filesystem::copy_file(dir / "old" / "kolvanet.db", dir / "ref" / "old.db");
      auto moving = Database::open(dir / "old");
      auto t = Clock::now();
      const uint64_t moved = move_cloud_rows_to_their_key_space(*moving, dir / "old" / "thumbnails" / "cloud");
      double s = seconds_since(t);
      t = Clock::now();
      move_cloud_rows_to_their_key_space(*moving, dir / "old" / "thumbnails" / "cloud");
      double again = seconds_since(t);
      t = Clock::now();
      std::string update = "sqlite3 '" + (dir / "ref" / "old.db").string() +
                           "' \"UPDATE files SET file_path = char(57345) || file_path WHERE source = '百度网盘'\"";
      int urc = std::system(update.c_str());
      double floor = seconds_since(t);
      std::printf("%7zu files  %-22s %8.3f s  %7.1f us/file  (%llu moved; sqlite3 tool's one UPDATE %.3f s%s; a later "
                  "start finds nothing in %.6f s)\n",
                  files, "key space, first start", s, s * 1e6 / files, static_cast<unsigned long long>(moved), floor,
                  urc != 0 ? ", FAILED" : "", again);
    }
    db.reset();
    std::filesystem::remove_all(dir);

    whole_run(files, 0, "whole run");
    whole_run(files, 100, "whole run, 1% throttled");
  }
  return status;
}
