// Times the catalogue side of a cloud index run (the network walk left out): a drive listing of FILES
// entries in folders of 1,000 written into an empty catalogue (transactions of 500, name index kept in
// step), the rerun with nothing changed, and a rerun with 1% changed; beside it the sqlite3 tool
// inserting the same rows into the same schema (files and name index) in one transaction, the floor a
// writer of these rows cannot beat.
//   build/bin/bench_cloud_index [FILES...]   (default: 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "cloud/cloud_index.h"
#include "db/database.h"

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
    spec.file_type = [](const CloudFile&) { return std::string("image"); };

    auto timed = [&](const char* label) {
      auto t = Clock::now();
      auto changes = write_cloud_listing(*db, AppHandle(), spec, listing);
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
        sql << "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES ("
            << sql_text(f.path) << "," << sql_text(f.name) << "," << f.size << ",'image','百度网盘','cloud',"
            << sql_text(f.modified_at) << ");\n";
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
    db.reset();
    std::filesystem::remove_all(dir);
  }
  return status;
}
