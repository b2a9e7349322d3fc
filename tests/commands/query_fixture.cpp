/*
 * Builds a throwaway catalogue and lets tests run commands against it in the calling thread's own
 * flow. The constructor fixes the time zone, opens a database in a temporary directory, fills it
 * from one static table and then assembles the application core, its state objects and the
 * dispatcher. A call passes JSON arguments to the dispatcher and hands back the success flag with
 * the reply text. The fakes are shared between the fixture and the core, so a test can change them
 * or read what they recorded between calls.
 */
#include "commands/query_fixture.h"

#include <stdlib.h>

#include "db/name_index.h"

namespace kolvanet::test {

// Converts calendar values to the offsets that std::tm uses: utc(2026, 1, 3, 10) gives tm_year 126
// and tm_mon 0, with the seconds left at zero. timegm reads the fields as UTC whatever TZ holds,
// so this does not depend on use_utc().
std::time_t utc(int y, int m, int d, int hh, int mm) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  return timegm(&tm);
}

// Replaces any TZ already set, for the whole process and beyond the life of a fixture. tzset()
// must follow, because localtime_r is not required to notice a changed TZ by itself.
void use_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

namespace {

// The text pointers refer to string literals, so rows own nothing. An empty source_type is stored
// as an empty string, not as NULL.
struct Row {
  const char* path;
  const char* name;
  int64_t size;
  const char* type;
  const char* source;
  const char* source_type;
  const char* modified;  // nullptr: NULL
  const char* taken;     // nullptr: no exif row
  const char* sha;       // nullptr: NULL
};

// Ids follow the order of this table, from 1.
const Row kRows[] = {
    {"/home/u/Pictures/2019/IMG_0001.jpg", "IMG_0001.jpg", 2000000, "image", "C盘", "local", "2019-06-15 10:00:00", "2019-06-15 09:00:00", "aa"},
    {"/home/u/Pictures/2019/IMG_0002.JPG", "IMG_0002.JPG", 2000000, "image", "C盘", "local", "2019-06-20 08:00:00", "2019-06-20 08:00:00", "aa"},
    {"/home/u/Pictures/2021/beach.png", "beach.png", 900000, "image", "C盘", "local", "2021-12-30 11:00:00", "2021-12-30 11:00:00", nullptr},
    {"/home/u/Pictures/2022/snow.jpg", "snow.jpg", 800000, "image", "C盘", "local", "2022-01-05 10:00:00", "2022-01-05 10:00:00", nullptr},
    {"/home/u/Videos/trip.mp4", "trip.mp4", 90000000, "video", "C盘", "local", "2023-01-03 15:00:00", "2023-01-03 15:00:00", "bb"},
    {"/media/u/E/DCIM/a_b.jpg", "a_b.jpg", 700000, "image", "E盘", "usb", "2020-06-10 07:00:00", "2020-06-10 07:00:00", nullptr},
    {"/media/u/E/DCIM/axb.jpg", "axb.jpg", 650000, "image", "E盘", "usb", "2020-06-11 07:00:00", "2020-06-11 07:00:00", nullptr},
    {"/media/u/E/docs/report 2018.docx", "report 2018.docx", 30000, "document", "E盘", "usb", "2018-03-01 09:00:00", nullptr, nullptr},
    {"手机-Mi 10:/DCIM/Camera/IMG_2024.jpg", "IMG_2024.jpg", 3000000, "image", "手机-Mi 10", "phone", "2024-06-15 08:00:00", "2024-06-15 08:00:00", nullptr},
    {"/我的照片/旅行/北京.jpg", "北京.jpg", 1200000, "image", "百度网盘", "cloud", "2022-08-01 16:00:00", "2022-08-01 16:00:00", nullptr},
    {"/home/u/Music/song.mp3", "song.mp3", 5000000, "audio", "C盘", "local", "2017-05-05 05:05:05", nullptr, nullptr},
    {"/home/u/Downloads/setup.deb", "setup.deb", 80000000, "software", "C盘", "local", "2025-11-01 10:00:00", nullptr, nullptr},
    {"/home/u/Downloads/data.bin", "data.bin", 100, "other", "C盘", "local", nullptr, nullptr, nullptr},
    {"/home/u/Documents/简历.pdf", "简历.pdf", 40000, "document", "C盘", "local", "1999-12-31 23:00:00", nullptr, nullptr},
    {"/net/share/photo.heic", "photo.heic", 1500000, "image", "Z盘", "", "2016-02-29 12:00:00", "2016-02-29 12:00:00", nullptr},
    {"/home/u/Pictures/100%.jpg", "100%.jpg", 120000, "image", "C盘", "local", "2015-07-07 07:07:07", nullptr, nullptr},
    {"/home/u/Pictures/Ünïcode ÄB.jpg", "Ünïcode ÄB.jpg", 130000, "image", "C盘", "local", "2015-07-08 08:00:00", nullptr, nullptr},
    {"/home/u/x.zip", "x.zip", 60000000, "archive", "C盘", "local", "2014-01-01 00:00:00", nullptr, nullptr},
    {"/home/u/Pictures/2024/ny.jpg", "ny.jpg", 500000, "image", "C盘", "local", "2024-01-01 00:10:00", "2024-01-01 00:05:00", nullptr},
    {"/home/u/Pictures/2024/eve.jpg", "eve.jpg", 510000, "image", "C盘", "local", "2023-12-31 23:50:00", "2023-12-31 23:50:00", nullptr},
    {"/home/u/Pictures/2025/today.jpg", "today.jpg", 520000, "image", "C盘", "local", "2025-06-15 09:00:00", "2025-06-15 09:00:00", nullptr},
    {"/home/u/Pictures/future.jpg", "future.jpg", 530000, "image", "C盘", "local", "2030-06-15 09:00:00", "2030-06-15 09:00:00", nullptr},
    {"/home/u/Pictures/odd.jpg", "odd.jpg", 540000, "image", "C盘", "local", "2018-06-16 09:00:00", "2018-06-16", nullptr},
    {"/media/u/E/DCIM/copy.jpg", "copy.jpg", 2000000, "image", "E盘", "usb", "2019-06-15 10:00:01", "2019-06-15 09:00:00", "aa"},
    {"/home/u/Videos/clip.mov", "clip.mov", 40000000, "video", "C盘", "local", "2021-06-01 10:00:00", "2021-06-01 10:00:00", "cc"},
    {"/home/u/Videos/clip copy.mov", "clip copy.mov", 40000000, "video", "C盘", "local", "2021-06-01 10:00:00", nullptr, "cc"},
    {"/home/u/Documents/notes.txt", "notes.txt", 2000, "document", "C盘", "local", "2024-12-31 22:00:00", nullptr, nullptr},
    {"/home/u/Pictures/2022/june.jpg", "june.jpg", 610000, "image", "C盘", "local", "2022-06-28 10:00:00", "2022-06-28 10:00:00", nullptr},
    {"手机-Pixel:/DCIM/old.jpg", "old.jpg", 100000, "image", "手机-Pixel", "phone", "2020-01-01 01:00:00", "2020-01-01 01:00:00", nullptr},
    {"/home/u/Documents/untitled.odt", "untitled.odt", 500, "document", "C盘", "local", nullptr, nullptr, nullptr},
    {"/home/u/Pictures/2020/dec.jpg", "dec.jpg", 300000, "image", "C盘", "local", "2020-12-29 10:00:00", "2020-12-29 10:00:00", nullptr},
};

}  // namespace

// Expects an empty files table: the tag links below name ids 1, 3 and 10 directly, so rows
// inserted earlier, or a new row in the middle of the table, would move the tags to other files.
// Everything goes in as one transaction.
void insert_fixture_rows(Connection& c) {
  in_transaction(c, [&] {
    for (const Row& r : kRows) {
      // The optional turns a nullptr into SQL NULL; building a std::string from a nullptr would be
      // undefined behaviour.
      c.execute(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at, "
          "sha256_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          r.path, r.name, r.size, r.type, r.source, r.source_type,
          r.modified ? std::optional<std::string>(r.modified) : std::nullopt,
          r.sha ? std::optional<std::string>(r.sha) : std::nullopt);
      // The file id is looked up by path, so this must follow the insert of its files row. Apart
      // from the capture time, the exif values are the same for each file.
      if (r.taken)
        c.execute("INSERT INTO exif_data (file_id, taken_at, camera_model, iso, gps_lat, gps_lng, width, height) "
                  "SELECT id, ?2, 'X100', 200, 39.9, 116.4, 4000, 3000 FROM files WHERE file_path = ?1",
                  r.path, r.taken);
    }
    // Tag ids are found by name. If a name is absent from tags, its SELECT yields no row and the
    // link is left out without an error.
    c.exec(
        "INSERT INTO file_tags (file_id, tag_id) SELECT 1, id FROM tags WHERE name = '收藏';"
        "INSERT INTO file_tags (file_id, tag_id) SELECT 3, id FROM tags WHERE name = '收藏';"
        "INSERT INTO file_tags (file_id, tag_id) SELECT 10, id FROM tags WHERE name = '旅行';"
        "INSERT INTO key_value (key, value) VALUES ('phone_connected_abc', 'Mi 10');");
  });
}

QueryFixture::QueryFixture(bool files) {
  use_utc();
  db_ = Database::open(dir_.path());
  if (files) {
    // The block ends the write lock before wire() hands the database to the commands.
    auto w = db_->write_lock();
    insert_fixture_rows(*w);
  }
  wire();
}

// Drops the old dispatcher before its core is replaced. The database and its rows stay, but wire()
// also sets the clock and the service hooks again, so a test that wants its own must assign them
// after this call.
void QueryFixture::rewire() {
  dispatcher_.reset();
  wire();
}

void QueryFixture::wire() {
  // Only an empty pointer is filled, which is how an engine set by a test survives rewire().
  if (!engine) engine = std::make_shared<AiEngine>();
  services->trash = trash;
  services->opener = opener;
  // The hooks capture this, so they must not run after the fixture is gone. Each call reads the
  // current value of connected, which lets a test change it without rewiring.
  services->detect_sources = [this](Database&) { return connected; };
  services->remove_cached_thumbnail = [this](const std::string& p) { removed_thumbnails.push_back(p); };
  clock->now = [] { return utc(2026, 1, 3, 10); };
  core_ = std::make_shared<AppCore>();
  core_->events = sink;
  core_->state.put<Database>(db_);
  core_->state.put<AiEngine>(engine);
  core_->state.put<Clock>(clock);
  core_->state.put<FileServices>(services);
  dispatcher_ = std::make_unique<Dispatcher>(command_table(), AppHandle(core_), 1);
}

QueryFixture::~QueryFixture() = default;

// The callback writes into a local by reference and therefore relies on being run before
// invoke_inline returns. For an unknown command ok stays false and json holds plain text, so check
// ok before parsing.
QueryFixture::Reply QueryFixture::call(std::string_view name, std::string_view args_json) {
  Reply r;
  bool known = dispatcher_->invoke_inline(name, CallArgs::parse(args_json), [&](bool ok, std::string json) {
    r.ok = ok;
    r.json = std::move(json);
  });
  if (!known) r.json = "unknown command";
  return r;
}

}  // namespace kolvanet::test
