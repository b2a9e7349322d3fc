// The duplicate commands end to end: a run over copies on a removable drive, paging the groups,
// deleting copies to the Trash (GIO under a private data home), and the checks that keep a
// deletion from removing more than the user meant.
#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/background.h"
#include "dedup/dedup_state.h"
#include "commands/query_fixture.h"
#include "deletion/deletion_door.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_sources.h"
#include "dedup_fixture.h"
#include "phone/fake_phone_fixture.h"
#include "platform/data_dir_testing.h"

namespace kolvanet {
namespace {

using test::QueryFixture;

// source is the name shown for the drive and kind goes into source_type. Every row gets the file
// type image, whatever the extension, and its modified_at is read from the file just written. A
// test that wants a stale row changes the file after this call.
int64_t catalogue(Database& db, const std::filesystem::path& path, const std::string& data, const std::string& source,
                  const std::string& kind) {
  test::write_file(path, data);
  auto w = db.write_lock();
  w->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
      "(?1, ?2, ?3, 'image', ?4, ?5, ?6)",
      path.string(), path.filename().string(), static_cast<int64_t>(data.size()), source, kind,
      test::DedupFixture::mtime_text(path));
  return w->last_insert_rowid();
}

// Gets the hash from the system tool, so the stored value is checked against a separate
// implementation. The tool prints 64 hex digits before the file name, and only those are read. The
// path stands in single quotes and so must not contain one; if the tool cannot be started the
// result is empty.
std::string sha256sum(const std::filesystem::path& p) {
  FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
  char buf[65] = {};
  size_t n = f ? std::fread(buf, 1, 64, f) : 0;
  if (f) ::pclose(f);
  return std::string(buf, n);
}

// GLib settles its data folder the first time it is asked and keeps it for the life of the
// process. The variable therefore works only if nothing asked earlier, and the comparison tells
// the caller whether it did. The variable stays set after the test.
bool use_private_glib_data(const std::filesystem::path& data) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  return std::filesystem::path(g_get_user_data_dir()) == data;
}

// Reads the original place of a trashed file back from its info file, where it is percent-encoded.
// "\nPath=" is 6 characters long, so the value starts at at + 6 and ends before the next newline,
// or at the end of the text if there is none. A missing entry or a bad escape gives an empty
// string.
std::string trashinfo_path(const std::filesystem::path& info) {
  const std::string text = test::read_file(info);
  const auto at = text.find("\nPath=");
  if (at == std::string::npos) return "";
  const auto end = text.find('\n', at + 6);
  char* raw = g_uri_unescape_string(text.substr(at + 6, end - at - 6).c_str(), nullptr);
  std::string path = raw ? raw : "";
  g_free(raw);
  return path;
}

// Stores a group of a layer as an analysis would leave it: the first member proposed to keep, each
// local member with its file as it is on disk now.
void store_group(QueryFixture& fx, const char* key, DedupLayer layer, const std::vector<int64_t>& ids) {
  // ids must not be empty, since its first element is read below. key and layer are passed
  // separately because they can differ: the phash groups are stored with the layer Content.
  DedupGroup g;
  g.group_id = std::string(key) + "_1";
  g.layer = layer;
  for (int64_t id : ids) {
    auto st = fx.db().conn()->query_row("SELECT file_path, file_size FROM files WHERE id = ?1", id);
    DuplicateFile f{id, st.text(0), "", uint64_t(st.int64(1)), "image", "", 0, id == ids.front(), 1, {}};
    // The stamp is taken at this moment, so the order in a test matters: a file changed before
    // this call counts as analysed that way, and one changed after it counts as modified since the
    // analysis.
    f.seen = disk_stamp(f.file_path);
    g.files.push_back(f);
  }
  g.best_file_id = ids.front();
  dedup_state(fx.app()).results.put(key, {g});
}

// Sets up what each test here starts from: a private data folder, a drive map with E as a
// removable drive, and E盘 as the only connected source. drives.json is written before the variable
// that points to it is set. Members are destroyed in reverse order, so map goes before the folder
// that holds the file.
struct DedupCommands {
  QueryFixture fx{false};
  test::TempDir drive;
  std::unique_ptr<test::ScopedEnv> map;
  DedupCommands() {
    replace_data_dir_for_testing(fx.root());
    test::write_drive_map(drive / "drives.json", {{"E", drive / "E", "Removable"}});
    map = std::make_unique<test::ScopedEnv>("KOLVANET_DRIVE_MAP", (drive / "drives.json").string());
    fx.connected = {{"E盘", true}};
  }
  // Calls a command that is expected to succeed and returns its parsed answer. It uses EXPECT
  // because ASSERT can only be used in functions that return void; after a failure it therefore
  // still goes on to parse the answer.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = fx.call(name, args.dump());
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return nlohmann::json::parse(r.json);
  }
};

TEST(DedupCommands, CopiesOnARemovableDriveGoToTheTrash) {
  DedupCommands t;
  auto& fx = t.fx;
  const auto e = t.drive / "E";
  const std::string photo(30000, 'p');
  const int64_t keep = catalogue(fx.db(), e / "照片/IMG_0001.jpg", photo, "E盘", "usb");
  const int64_t backup = catalogue(fx.db(), e / "备份/IMG_0001.jpg", photo, "E盘", "usb");
  const int64_t copy = catalogue(fx.db(), e / "照片/IMG_0001 - 副本.jpg", photo, "E盘", "usb");
  // b1 and b2 have the same size but different bytes, and u has a size of its own. None of them
  // may join the group or get a stored hash, which is why the count of hashes below is 3.
  catalogue(fx.db(), e / "b1.jpg", std::string(25000, 'x'), "E盘", "usb");
  catalogue(fx.db(), e / "b2.jpg", std::string(25000, 'y'), "E盘", "usb");
  catalogue(fx.db(), e / "u.jpg", std::string(26000, 'u'), "E盘", "usb");
  const auto data_home = t.drive / "xdg-data";
  // The skip has to come before GioTrash is put in place. Otherwise the deletion below would move
  // files into the Trash of the user who runs the tests.
  if (!use_private_glib_data(data_home)) GTEST_SKIP() << "GLib settled its folders earlier in this process";
  fx.services->trash = std::make_shared<GioTrash>();

  EXPECT_TRUE(t.ok("run_all_dedup").is_null());
  // run_all_dedup answers null at once and the work goes on in the background, so events, hashes
  // and groups are complete only after this wait.
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(120)));
  const auto events = fx.sink->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "dedup:all-done");
  for (int64_t id : {keep, backup, copy})
    EXPECT_EQ(fx.db().conn()->query_text("SELECT sha256_hash FROM files WHERE id = ?1", id),
              sha256sum(e / "照片/IMG_0001.jpg"));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE sha256_hash IS NOT NULL"), 3);

  auto page = t.ok("get_dedup_groups", {{"layer", "sha256"}, {"offset", 0}, {"limit", 30}});
  ASSERT_EQ(page["groups"].size(), 1u);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["total_files"], 3);
  EXPECT_EQ(page["total_best"], 1);
  const auto& g = page["groups"][0];
  EXPECT_EQ(g["best_file_id"], keep);
  EXPECT_EQ(g["files"][0]["file_id"], keep);
  EXPECT_EQ(g["files"].size(), 3u);

  // Asked to delete every copy, it keeps the proposed one.
  auto result = t.ok("delete_duplicates", {{"fileIds", {keep, backup, copy}}});
  // Two copies of 30000 bytes go, which gives the 60000 freed. The kept file appears as an entry
  // in errors, yet the command as a whole succeeds.
  EXPECT_EQ(result["deleted_ids"], nlohmann::json({backup, copy}));
  EXPECT_EQ(result["files_deleted"], 2);
  EXPECT_EQ(result["bytes_freed"], 60000);
  EXPECT_EQ(result["delete_mode"], "回收站");
  EXPECT_EQ(result["errors"], nlohmann::json({(e / "照片/IMG_0001.jpg").string() + ": 同组文件不能全部删除，已保留此文件"}));
  EXPECT_TRUE(std::filesystem::exists(e / "照片/IMG_0001.jpg"));
  EXPECT_EQ(fx.sink->lines(), (std::vector<std::string>{"file:deleted " + std::to_string(backup),
                                                        "file:deleted " + std::to_string(copy)}));

  // In the Trash, each with its .trashinfo naming where it was.
  EXPECT_EQ(test::read_file(data_home / "Trash/files/IMG_0001.jpg"), photo);
  EXPECT_EQ(test::read_file(data_home / "Trash/files/IMG_0001 - 副本.jpg"), photo);
  // Two members are called IMG_0001.jpg, but only the one from 备份 was trashed, so its name is
  // unchanged in the Trash and just the Path entry tells which of the two it was.
  EXPECT_EQ(trashinfo_path(data_home / "Trash/info/IMG_0001.jpg.trashinfo"), (e / "备份/IMG_0001.jpg").string());
  EXPECT_EQ(trashinfo_path(data_home / "Trash/info/IMG_0001 - 副本.jpg.trashinfo"),
            (e / "照片/IMG_0001 - 副本.jpg").string());
  for (const char* other : {"b1.jpg", "b2.jpg", "u.jpg"}) EXPECT_TRUE(std::filesystem::exists(e / other));

  auto c = fx.db().conn();
  EXPECT_EQ(c->query_int64("SELECT COUNT(*) FROM files WHERE id IN (?1, ?2)", backup, copy), 0);
  // One row is logged for each deleted file, in the order of deletion. The payload carries the id
  // because the row in files is gone by then; device_id is empty for files deleted on the
  // computer.
  auto st = c->prepare(
      "SELECT op_type, device_id, device_type, file_path, file_name, file_size, payload FROM sync_ops ORDER BY id");
  std::vector<std::string> rows;
  while (st.step())
    rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "|" + st.text(4) + "|" +
                   std::to_string(st.int64(5)) + "|" + st.text(6));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "delete||电脑端|" + (e / "备份/IMG_0001.jpg").string() + "|IMG_0001.jpg|30000|{\"action\":\"delete\","
                      "\"file_id\":" + std::to_string(backup) + "}",
                      "delete||电脑端|" + (e / "照片/IMG_0001 - 副本.jpg").string() +
                          "|IMG_0001 - 副本.jpg|30000|{\"action\":\"delete\",\"file_id\":" + std::to_string(copy) + "}"}));

  // The stored group lost its deleted members; one copy left is no group.
  page = t.ok("get_dedup_groups", {{"layer", "sha256"}, {"offset", 0}, {"limit", 30}});
  // Of the three members only keep is left, and a group needs at least two to be shown.
  EXPECT_TRUE(page["groups"].empty());
  EXPECT_EQ(page["total_files"], 0);  // the totals follow the deletion
  // A layer that ran and found nothing answers with an empty page and zero totals. That differs
  // from a layer that never ran, which answers "no data".
  EXPECT_EQ(fx.call("get_dedup_groups", R"({"layer":"phash","offset":0,"limit":30})").json,
            R"({"groups":[],"has_more":false,"group_count":0,"total_files":0,"total_bytes":0,"total_best":0})");
}

TEST(DedupCommands, EachFileIsCheckedAgainBeforeItGoes) {
  DedupCommands t;
  auto& fx = t.fx;
  const auto e = t.drive / "E";
  const int64_t gone = catalogue(fx.db(), e / "gone.jpg", std::string(20000, 'g'), "E盘", "usb");
  std::filesystem::remove(e / "gone.jpg");
  const int64_t grown = catalogue(fx.db(), e / "grown.jpg", std::string(20000, 'g'), "E盘", "usb");
  // The row still says 20000 bytes while the disk now has 20001. This file is in no stored group,
  // so the row is what shows the change.
  test::write_file(e / "grown.jpg", std::string(20001, 'g'));
  const int64_t fine = catalogue(fx.db(), e / "fine.jpg", std::string(20000, 'f'), "E盘", "usb");
  const int64_t kept = catalogue(fx.db(), e / "kept.jpg", std::string(20000, 'f'), "E盘", "usb");
  // fine may go because kept holds the same bytes and is not part of the request. The other files
  // are stopped by checks of their own and need no group.
  store_group(fx, "sha256", DedupLayer::Sha256, {kept, fine});
  const int64_t cloud = catalogue(fx.db(), e / "cloud.jpg", std::string(20000, 'c'), "百度网盘", "cloud");
  const int64_t offline = catalogue(fx.db(), e / "f.jpg", std::string(20000, 'o'), "F盘", "usb");
  fx.sink->clear();
  auto r = t.ok("delete_duplicates", {{"fileIds", {gone, grown, 999, cloud, offline, fine}}, {"deleteMode", "permanent"}});
  // The one skipped is 999, which has no row, and it leaves no entry in errors. gone.jpg does have
  // a row, so its missing file is reported as an error instead.
  EXPECT_EQ(r["skipped_missing"], 1);
  EXPECT_EQ(r["delete_mode"], "永久删除");
  EXPECT_EQ(r["trash_location"], "回收站");
  EXPECT_EQ(r["deleted_ids"], nlohmann::json({fine}));
  // The errors follow the order of the request, so a change in the order of the ids above changes
  // this list too.
  EXPECT_EQ(r["errors"], nlohmann::json({
                             "文件不存在: " + (e / "gone.jpg").string(),
                             "删除失败 " + (e / "grown.jpg").string() + ": 文件在分析后已被修改，未删除",
                             (e / "cloud.jpg").string() + ": 云盘文件无法在此删除，请前往云盘手动操作",
                             (e / "f.jpg").string() + ": 设备已离线，无法删除。请连接设备后重试",
                         }));
  EXPECT_FALSE(std::filesystem::exists(e / "fine.jpg"));
  EXPECT_TRUE(std::filesystem::exists(e / "kept.jpg"));
  EXPECT_TRUE(std::filesystem::exists(e / "grown.jpg"));
  // Deleting permanently must not pass through the Trash, not even for the file that did go.
  EXPECT_TRUE(fx.trash->trashed.empty());
}

// A copy that cannot go says why: the copy that stays is gone, changed or in a Trash, or the request
// named every member of the group.
TEST(DedupCommands, RefusalsSayWhy) {
  struct Case {
    const char* name;
    const char* kept;  // the copy that stays, below the drive
    // Runs between storing the group and asking for the deletion, so it plays the part of a change
    // made on disk after the analysis.
    std::function<void(const std::filesystem::path& kept)> meanwhile;
    bool ask_for_both;
    const char* text;
  };
  // The edited copy keeps its length of 20000 bytes, so its size alone does not give it away.
  // .Trash-1000 is the form of a per-user Trash folder on a mounted drive; a file in it can vanish
  // when the Trash is emptied, so it does not count as a copy that stays.
  const Case cases[] = {
      {"the copy that stays was deleted", "kept.jpg", [](const auto& k) { std::filesystem::remove(k); }, false,
       kCopyGoneText},
      {"the copy that stays was edited", "kept.jpg",
       [](const auto& k) { test::write_file(k, std::string(20000, 'x')); }, false, kCopyChangedText},
      {"the copy that stays lies in a Trash", ".Trash-1000/files/kept.jpg", [](const auto&) {}, false,
       kCopyInTrashText},
      {"every member asked to go", "kept.jpg", [](const auto&) {}, true, kKeepLastCopyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new database and drive, so the files and stored groups of one case cannot
    // affect the next.
    DedupCommands t;
    auto& fx = t.fx;
    const auto e = t.drive / "E";
    const int64_t kept = catalogue(fx.db(), e / c.kept, std::string(20000, 'a'), "E盘", "usb");
    const int64_t copy = catalogue(fx.db(), e / "copy.jpg", std::string(20000, 'a'), "E盘", "usb");
    store_group(fx, "sha256", DedupLayer::Sha256, {kept, copy});
    c.meanwhile(e / c.kept);
    // copy is named before kept, yet kept is the one that stays. The first member of the group is
    // spared, not the first or last id of the request.
    const std::vector<int64_t> ids = c.ask_for_both ? std::vector<int64_t>{copy, kept} : std::vector<int64_t>{copy};
    auto r = t.ok("delete_duplicates", {{"fileIds", ids}, {"deleteMode", "permanent"}});
    // Asked for both, the copy goes and the first member of the group stays.
    const auto refused = c.ask_for_both ? e / c.kept : e / "copy.jpg";
    EXPECT_EQ(r["files_deleted"], c.ask_for_both ? 1 : 0);
    EXPECT_EQ(r["errors"], nlohmann::json({refused.string() + ": " + c.text}));
    EXPECT_TRUE(std::filesystem::exists(refused));
  }
}

// The first copy that stays no longer holds the same bytes though its stamp is unchanged (a write
// through a page a shared mapping had already made dirty moves no time): it is refused as the copy
// that stays after being compared, the target is put back, and the next copy is tried.
TEST(DedupCommands, TheNextCopyIsTriedWhenOneNoLongerMatches) {
  DedupCommands t;
  auto& fx = t.fx;
  const auto e = t.drive / "E";
  const std::string bytes(20000, 'm');
  const int64_t first = catalogue(fx.db(), e / "first.jpg", bytes, "E盘", "usb");
  const int64_t second = catalogue(fx.db(), e / "second.jpg", bytes, "E盘", "usb");
  const int64_t target = catalogue(fx.db(), e / "target.jpg", bytes, "E盘", "usb");
  const int fd = ::open((e / "first.jpg").c_str(), O_RDWR);
  auto* map = static_cast<volatile char*>(::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  // volatile keeps the compiler from dropping this self-assignment. It has to run before
  // store_group takes the stamps: the times it moves are then already recorded, and the 'X'
  // written afterwards leaves size and times as they were.
  map[100] = map[100];  // the page is dirty: the times move now, not at the next write
  store_group(fx, "sha256", DedupLayer::Sha256, {first, second, target});
  map[100] = 'X';
  auto r = t.ok("delete_duplicates", {{"fileIds", {target}}, {"deleteMode", "permanent"}});
  // Byte 100 of first.jpg is now X where target.jpg has m, so that comparison fails. second.jpg
  // still matches, so the target goes, and the failed attempt leaves no entry in errors.
  EXPECT_EQ(r["deleted_ids"], nlohmann::json({target}));
  EXPECT_EQ(r["errors"], nlohmann::json::array());
  EXPECT_FALSE(std::filesystem::exists(e / "target.jpg"));
  EXPECT_EQ(test::read_file(e / "second.jpg"), bytes);
  // Alone with the changed copy, a target is refused and stays where it was.
  const int64_t again = catalogue(fx.db(), e / "again.jpg", bytes, "E盘", "usb");
  // The new group leaves out second.jpg, which would still match. Its only other member is
  // first.jpg, which already differs at byte 100 before the next write changes byte 200 as well.
  store_group(fx, "sha256", DedupLayer::Sha256, {first, again});
  map[200] = 'Y';
  r = t.ok("delete_duplicates", {{"fileIds", {again}}, {"deleteMode", "permanent"}});
  EXPECT_EQ(r["errors"], nlohmann::json({(e / "again.jpg").string() + ": " + kCopyChangedText}));
  EXPECT_EQ(test::read_file(e / "again.jpg"), bytes);
  ::munmap(const_cast<char*>(map), bytes.size());
  ::close(fd);
}

// A member whose row is already gone (deleted from another page) leaves the stored group when its
// deletion is asked for, so paging back does not bring it again.
TEST(DedupCommands, MembersWithoutARowLeaveTheStoredGroups) {
  DedupCommands t;
  auto& fx = t.fx;
  const int64_t a = catalogue(fx.db(), t.drive / "E/a.jpg", std::string(20000, 'a'), "E盘", "usb");
  const int64_t b = catalogue(fx.db(), t.drive / "E/b.jpg", std::string(20000, 'a'), "E盘", "usb");
  const int64_t c = catalogue(fx.db(), t.drive / "E/c.jpg", std::string(20000, 'a'), "E盘", "usb");
  DedupGroup g;
  g.group_id = "sha256_1";
  // The members are built by hand with empty paths, since the one id asked for below has no row
  // and the test is about rows and stored groups, not files.
  for (int64_t id : {a, b, c}) g.files.push_back(DuplicateFile{id, "", "", 20000, "image", "E盘", 0, id == a, 1, {}});
  g.best_file_id = a;
  dedup_state(fx.app()).results.put("sha256", {g});
  // Removes the row without telling the stored results, so the group still lists c. The write lock
  // is a temporary and is released at the end of this statement, before the command needs it.
  fx.db().write_lock()->execute("DELETE FROM files WHERE id = ?1", c);

  auto r = t.ok("delete_duplicates", {{"fileIds", {c}}});
  EXPECT_EQ(r["skipped_missing"], 1);
  EXPECT_EQ(r["files_deleted"], 0);
  auto page = t.ok("get_dedup_groups", {{"layer", "sha256"}, {"offset", 0}, {"limit", 30}});
  ASSERT_EQ(page["groups"].size(), 1u);
  std::vector<int64_t> members;
  for (const auto& f : page["groups"][0]["files"]) members.push_back(f["file_id"]);
  // a and b remain and still form a group; had only one been left, the group would be gone from
  // the page.
  EXPECT_EQ(members, (std::vector<int64_t>{a, b}));
}

TEST(DedupCommands, NoTrashOnTheDriveMeansNotDeleted) {
  DedupCommands t;
  auto& fx = t.fx;
  const int64_t id = catalogue(fx.db(), t.drive / "E/a.jpg", std::string(20000, 'a'), "E盘", "usb");
  const int64_t kept = catalogue(fx.db(), t.drive / "E/b.jpg", std::string(20000, 'a'), "E盘", "usb");
  store_group(fx, "sha256", DedupLayer::Sha256, {kept, id});
  // Makes the fake Trash fail with this text. The delete command must then leave both the file and
  // its row in place and must not fall back to deleting for good.
  fx.trash->failure = "Unable to find or create trash directory";
  auto r = t.ok("delete_duplicates", {{"fileIds", {id}}});
  // The Trash's own reason is passed on.
  EXPECT_EQ(r["errors"], nlohmann::json({"删除失败 " + (t.drive / "E/a.jpg").string() +
                                         ": 回收站操作失败: Unable to find or create trash directory"}));
  EXPECT_TRUE(std::filesystem::exists(t.drive / "E/a.jpg"));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE id = ?1", id), 1);
}

// A likeness member goes to the Trash; for good only after the second confirmation. Space counts
// as freed only once the last name of a file went.
TEST(DedupCommands, LikenessCopiesAndHardLinks) {
  DedupCommands t;
  auto& fx = t.fx;
  const auto e = t.drive / "E";
  const int64_t kept = catalogue(fx.db(), e / "IMG_1.jpg", std::string(20000, 'k'), "E盘", "usb");
  struct Case {
    const char* mode;
    bool confirmed;
    bool deleted;
  };
  int n = 0;
  // Three turns: permanent without confirmation is refused, recycle needs no confirmation, and
  // permanent with confirmation goes through. The counter gives each turn a new file name, so the
  // file left by a refused turn does not get in the way.
  for (const Case& c : {Case{"permanent", false, false}, Case{"recycle", false, true}, Case{"permanent", true, true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.confirmed ? " confirmed" : ""));
    const auto path = e / ("IMG_1_burst" + std::to_string(++n) + ".jpg");
    // 20019 bytes against the 20000 of kept: the two can be alike but never identical, which is
    // the case the confirmation is for.
    const int64_t burst = catalogue(fx.db(), path, std::string(20019, 'b'), "E盘", "usb");
    store_group(fx, "phash", DedupLayer::Content, {kept, burst});
    fx.trash->trashed.clear();
    auto r = t.ok("delete_duplicates",
                  {{"fileIds", {burst}}, {"deleteMode", c.mode}, {"notIdenticalConfirmed", c.confirmed}});
    EXPECT_EQ(r["files_deleted"], c.deleted ? 1 : 0);
    if (!c.deleted) {
      EXPECT_EQ(r["errors"], nlohmann::json({path.string() + ": " + kNotIdenticalText}));
    }
    const bool removed = !std::filesystem::exists(path);
    // Adds up both ways a file can go. Permanent removes it from the disk, 0 + 1; recycle is
    // recorded by the fake Trash while the file stays, 1 + 0; a refusal gives 0 + 0. A file that
    // went both ways would give 2 and fail.
    EXPECT_EQ(fx.trash->trashed.size() + removed, c.deleted ? 1u : 0u);
  }

  // Two names of one file and a copy: deleting one name frees nothing, the last one frees its size.
  const std::string data(30000, 'h');
  const int64_t copy = catalogue(fx.db(), e / "copy.bin", data, "E盘", "usb");
  const int64_t name1 = catalogue(fx.db(), e / "a.bin", data, "E盘", "usb");
  std::filesystem::create_hard_link(e / "a.bin", e / "b.bin");
  // catalogue writes b.bin once more. The two names go on sharing one file only as long as that
  // write goes into the existing file and does not replace it.
  const int64_t name2 = catalogue(fx.db(), e / "b.bin", data, "E盘", "usb");
  fx.services->trash = std::make_shared<GioTrash>();
  store_group(fx, "sha256", DedupLayer::Sha256, {copy, name1});
  auto r = t.ok("delete_duplicates", {{"fileIds", {name1}}, {"deleteMode", "permanent"}});
  EXPECT_EQ(r["files_deleted"], 1);
  EXPECT_EQ(r["bytes_freed"], 0);
  // The first deletion left copy alone in its group, and name2 was never in one. Without a new
  // group there would be no known copy to keep for the second deletion.
  store_group(fx, "sha256", DedupLayer::Sha256, {copy, name2});  // as a new analysis sees it
  r = t.ok("delete_duplicates", {{"fileIds", {name2}}, {"deleteMode", "permanent"}});
  EXPECT_EQ(r["files_deleted"], 1);
  EXPECT_EQ(r["bytes_freed"], 30000);
  EXPECT_EQ(test::read_file(e / "copy.bin"), data);
}

TEST(DedupCommands, RowsGoAndAreAnnouncedWhenTheLogFails) {
  DedupCommands t;
  auto& fx = t.fx;
  const int64_t id = catalogue(fx.db(), t.drive / "E/a.jpg", std::string(20000, 'a'), "E盘", "usb");
  const int64_t kept = catalogue(fx.db(), t.drive / "E/b.jpg", std::string(20000, 'a'), "E盘", "usb");
  store_group(fx, "sha256", DedupLayer::Sha256, {kept, id});
  // With the table gone, writing the log fails after the file has been deleted. The checks below
  // require that this adds one entry to errors and nothing more: the row still goes, the id is
  // still reported and the event is still sent.
  fx.db().write_lock()->exec("DROP TABLE sync_ops");
  fx.sink->clear();
  auto r = t.ok("delete_duplicates", {{"fileIds", {id}}});
  EXPECT_EQ(r["deleted_ids"], nlohmann::json({id}));
  EXPECT_EQ(r["errors"], nlohmann::json({"同步记录写入失败: no such table: sync_ops"}));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE id = ?1", id), 0);
  EXPECT_EQ(fx.sink->lines(), std::vector<std::string>{"file:deleted " + std::to_string(id)});
}

TEST(DedupCommands, PhoneCopiesAreDeletedOnThePhone) {
  DedupCommands t;
  auto& fx = t.fx;
  test::ScopedFakePhones fakes(fx.app());
  fakes.backend->add({{"p1", "Pixel"},
                      {fake_storage("Internal", {fake_folder("DCIM", {fake_file("a.jpg", std::string(20000, 'a')),
                                                                      fake_file("b.jpg", std::string(20000, 'b'))})})},
                      {}});
  fx.connected = {{"手机-Pixel", true}};
  // Adds a row for a file on the phone without writing anything to disk. All rows share the name
  // x.jpg, so a file on the phone can be found only by its path and the device id p1, which has to
  // match the fake phone above.
  auto add = [&](const std::string& path) {
    auto w = fx.db().write_lock();
    w->execute(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, device_id) VALUES "
        "(?1, 'x.jpg', 20000, 'image', '手机-Pixel', 'phone', 'p1')",
        path);
    return w->last_insert_rowid();
  };
  const int64_t b = add("Internal/DCIM/b.jpg"), missing = add("Internal/DCIM/none.jpg"), a = add("Internal/DCIM/a.jpg");
  // a comes first and so is the member to keep. missing has a row but no file on the fake phone,
  // which gives the error for none.jpg below.
  store_group(fx, "phash", DedupLayer::Content, {a, b, missing});
  // A phone has no Trash, and its copy is only alike: it goes after the second confirmation.
  auto r = t.ok("delete_duplicates", {{"fileIds", {b}}});
  EXPECT_EQ(r["errors"], nlohmann::json({"Internal/DCIM/b.jpg: " + std::string(kNotIdenticalText)}));
  EXPECT_TRUE(find_phone_object(fx.app(), "p1", "Internal/DCIM/b.jpg"));
  r = t.ok("delete_duplicates", {{"fileIds", {b, missing}}, {"notIdenticalConfirmed", true}});
  EXPECT_EQ(r["deleted_ids"], nlohmann::json({b}));
  EXPECT_EQ(r["errors"], nlohmann::json({"删除失败 Internal/DCIM/none.jpg: 未找到手机文件"}));
  EXPECT_FALSE(find_phone_object(fx.app(), "p1", "Internal/DCIM/b.jpg"));
  // The single-file deletion takes the same way.
  auto one = fx.call("delete_file", R"({"filePath":"Internal/DCIM/a.jpg"})");
  // This command is given nothing but a path. It deletes a.jpg without a confirmation, although
  // the stored group proposed to keep it.
  EXPECT_TRUE(one.ok) << one.json;
  EXPECT_FALSE(find_phone_object(fx.app(), "p1", "Internal/DCIM/a.jpg"));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE id = ?1", a), 0);
}

TEST(DedupCommands, ArgumentsAndRefusals) {
  DedupCommands t;
  auto& fx = t.fx;
  // Nothing has been analysed yet, so the answer is the text "no data" and not an empty page.
  EXPECT_EQ(fx.call("get_dedup_groups", R"({"layer":"sha256","offset":0,"limit":30})").json, "\"no data\"");
  EXPECT_FALSE(fx.call("get_dedup_groups", R"({"layer":"sha256","offset":-1,"limit":30})").ok);
  EXPECT_EQ(fx.call("cancel_dedup").json, "null");
  // Set by hand, so that the refusal can be tested without a real run going on in the background.
  // The flag has to be cleared again by the test, as no run is there to do it.
  dedup_state(fx.app()).running = true;
  EXPECT_EQ(fx.call("run_all_dedup", R"({"sources":["D盘"]})").json, "\"去重分析正在进行中，请稍候\"");
  dedup_state(fx.app()).running = false;
  // An empty list is not an error: the full result comes back with zeros, and without a deleteMode
  // the mode reported is the Trash.
  EXPECT_EQ(fx.call("delete_duplicates", R"({"fileIds":[]})").json,
            R"({"files_deleted":0,"bytes_freed":0,"skipped_missing":0,"trash_location":"回收站",)"
            R"("delete_mode":"回收站","errors":[],"deleted_ids":[]})");
}

TEST(DedupCommands, SourcesWithTheirKinds) {
  DedupCommands t;
  // Overwrites the map written by the constructor. The environment variable already names this
  // path, so it need not be set again.
  test::write_drive_map(t.drive / "drives.json", {{"C", t.drive / "C", "Fixed"}, {"D", t.drive / "D", "Fixed"},
                                                  {"E", t.drive / "E", "Removable"}, {"F", t.drive / "F", "Remote"}});
  for (const char* d : {"C", "D", "E", "F"}) std::filesystem::create_directories(t.drive / d);
  struct Case {
    const char* name;
    const char* kind;
  };
  // E, F and D take their kind from the map. Q is a drive letter that the map lacks and gets 外部磁盘,
  // while names that are no drive at all, such as ab, fall back to 已索引来源.
  for (const Case& c : {Case{"E盘", "可移动磁盘"}, Case{"F盘", "网络驱动器"}, Case{"D盘", "本地磁盘"},
                        Case{"Q盘", "外部磁盘"}, Case{"百度网盘", "cloud"}, Case{"阿里云盘", "本地磁盘"},
                        Case{"ab", "已索引来源"}, Case{"手机-Pixel", "已索引来源"}})
    EXPECT_EQ(display_kind_from_name(c.name), c.kind) << c.name;

  auto& fx = t.fx;
  // source_type is left empty here, so the kind in the answer is worked out from the name and the
  // map. The C盘 row below has local stored, and that value is passed on unchanged.
  for (int i = 0; i < 3; ++i) catalogue(fx.db(), t.drive / "E" / (std::to_string(i) + ".jpg"), "e", "E盘", "");
  catalogue(fx.db(), t.drive / "C/a.jpg", "c", "C盘", "local");
  // Source discovery lists the fixed drives as connected; E盘 was never seen attached.
  EXPECT_EQ(fx.call("get_dedup_sources").json,
            R"([{"name":"E盘","total_files":3,"is_connected":false,"source_type":"可移动磁盘"},)"
            R"({"name":"C盘","total_files":1,"is_connected":true,"source_type":"local"},)"
            R"({"name":"D盘","total_files":0,"is_connected":true,"source_type":"本地磁盘"}])");
}

}  // namespace
}  // namespace kolvanet
