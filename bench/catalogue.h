/*
 * Fills a database with made-up file rows and hands it to the caller. bench_catalogue opens the
 * database in a folder, counts its rows and calls generate_catalogue only when there are fewer
 * than asked for. The generator takes the write connection once and inserts the rows in batches,
 * with a linked exif_data row for each picture. One seeded random sequence feeds all the choices,
 * so adding, removing or moving a draw changes the rows after it.
 */
#pragma once
// A generated catalogue as a person's might be: N files over five sources, 40% pictures with capture
// dates (a 2 KB embedding on half of them), videos, documents, music, installers and other files in
// home folders, modification times over 2005–2026, and the name index built. Shared by the query and
// start-up benchmarks; a catalogue once generated in a folder is reused.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <iterator>
#include <random>
#include <string>

#include "bench_util.h"
#include "db/database.h"
#include "db/name_index.h"

namespace kolvanet::bench {

// Writes rows 0 to rows - 1; a count of zero or less inserts nothing but still runs ANALYZE.
inline void generate_catalogue(Database& db, int rows) {
  const char* events[] = {"Beijing Trip", "Summer Holiday", "Wedding", "Birthday Party", "家庭聚会", "毕业典礼",
                          "Hiking", "Christmas", "Graduation", "春节", "Tokyo", "Paris 2019", "Kids", "Garden"};
  const char* users[] = {"anna", "li", "wang"};
  const char* docs[] = {"report", "invoice", "会议纪要", "合同", "notes", "thesis draft", "budget", "简历", "plan"};
  const char* doc_ext[] = {".docx", ".pdf", ".xlsx", ".txt", ".pptx"};
  // Paired by index with source_types: the same s picks from both, so the two lists must keep the
  // same length and order.
  const char* sources[] = {"C盘", "D盘", "E盘", "手机-Mi 10", "百度网盘"};
  const char* source_types[] = {"local", "local", "usb", "phone", "cloud"};
  std::mt19937_64 rng(42);
  // Held until the function returns, so it covers every batch and the ANALYZE.
  auto w = db.write_lock();
  Connection& c = *w;
  const std::string blob(2048, '\x5a');
  auto t0 = Clock::now();
  // One transaction per 50,000 rows spares a commit per row. With 120,000 rows the batches start
  // at 0, 50,000 and 100,000, and the last holds 20,000.
  for (int base = 0; base < rows; base += 50'000) {
    in_transaction(c, [&] {
      for (int i = base; i < base + 50'000 && i < rows; ++i) {
        // Days stop at 28 so that the date exists in every month, February included.
        const int year = 2005 + static_cast<int>(rng() % 22), month = 1 + static_cast<int>(rng() % 12),
                  day = 1 + static_cast<int>(rng() % 28);
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, static_cast<int>(rng() % 24),
                      static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
        // The bounds below are cumulative: 40% pictures, 8% videos, 20% documents, 10% audio, 5%
        // software and 17% other.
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
        // The row number keeps paths distinct when random names coincide, while file_name stays
        // without it.
        const std::string path = folder + "/" + std::to_string(i) + "_" + name;
        auto st = c.prepare(
            "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at, "
            "embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        st.bind_all(path, name, static_cast<int64_t>(rng() % 50'000'000), type, sources[s], source_types[s],
                    std::string(date));
        const bool picture = type == "image";
        // The second draw happens only for pictures, so about 20% of all rows carry the blob.
        if (picture && rng() % 2) st.bind_blob(8, blob.data(), blob.size());
        else st.bind(8, nullptr);
        st.run();
        // Must directly follow the insert into files, because last_insert_rowid supplies the
        // file_id that links the two rows.
        if (picture)
          c.execute("INSERT INTO exif_data (file_id, taken_at, camera_model) VALUES (?1, ?2, 'Pixel 7')",
                    c.last_insert_rowid(), std::string(date));
      }
    });
  }
  std::printf("generated %d rows in %.1f s\n", rows, seconds_since(t0));
  // Runs after the load so that the query planner's statistics describe the full tables; its time
  // is not in the printed figure.
  c.exec("ANALYZE");
}

// The catalogue of `rows` rows in `folder`, generated unless it is there.
inline std::shared_ptr<Database> bench_catalogue(const std::filesystem::path& folder, int rows) {
  std::filesystem::create_directories(folder);
  auto db = std::shared_ptr<Database>(Database::open(folder));
  // A catalogue with more rows than asked for is also kept as it is: asking for 10,000 in a folder
  // that holds 100,000 returns all 100,000.
  if (db->conn()->query_int64_or(0, "SELECT COUNT(*) FROM files") < rows) generate_catalogue(*db, rows);
  return db;
}

}  // namespace kolvanet::bench
