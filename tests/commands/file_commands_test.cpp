// Deleting and opening a catalogued file: the guard, the Trash (a fake, and GIO under a private
// XDG_DATA_HOME), permanent deletion, the event, and opening through a fake default handler.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/local_time.h"
#include "commands/query_fixture.h"
#include "media_fixtures.h"

namespace kolvanet {
namespace {

using test::QueryFixture;

std::string err(const char* text) { return to_json(std::string_view(text)); }

// A query without a value gives -1, so it can't pass for a count of 0.
int64_t count(Database& db, const std::string& sql) { return db.conn()->query_int64(sql).value_or(-1); }

// Puts a fixture row's file on disk: a real file under the fixture's folder, its row's path, size
// and time made to match. Answers the path.
std::string on_disk(QueryFixture& fx, int64_t id, const std::string& bytes = "fixture bytes") {
  // The row must exist already; its file_name decides the name on disk, so the two agree.
  auto row = fx.db().conn()->query_row("SELECT file_name FROM files WHERE id = ?1", id);
  // Each id gets a folder of its own, such as disk/1/, so rows with equal names don't overwrite
  // each other and a test can change one folder alone.
  const auto path = fx.root() / "disk" / std::to_string(id) / row.text(0);
  test::write_file(path, bytes);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Deletion compares the file with its row, so size and time are stored only after the file is
  // written, from what stat reports. The time goes in as local time text, in whole seconds.
  fx.db().write_lock()->execute("UPDATE files SET file_path = ?1, file_size = ?2, modified_at = ?3 WHERE id = ?4",
                                path.string(), int64_t(bytes.size()), local_time_text(st.st_mtim.tv_sec), id);
  return path.string();
}

std::string delete_args(const std::string& path, bool permanent = false) {
  return nlohmann::json{{"filePath", path}, {"permanent", permanent}}.dump();
}

TEST(DeleteFile, ToTheTrashRemovesRowTagsExifAndThumbnail) {
  QueryFixture fx;
  const std::string path = on_disk(fx, 1);
  // An explicit null for permanent means the same as leaving the key out: the file goes to the
  // Trash.
  auto r = fx.call("delete_file", nlohmann::json{{"filePath", path}, {"permanent", nullptr}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"success":true,"message":"文件已删除"})");
  EXPECT_EQ(fx.trash->trashed, std::vector<std::string>{path});
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files WHERE id = 1"), 0);
  // Only the files row is named in the request; its EXIF and tag rows have to go along with it.
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM exif_data WHERE file_id = 1"), 0);
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM file_tags WHERE file_id = 1"), 0);
  EXPECT_EQ(fx.removed_thumbnails, std::vector<std::string>{path});
  ASSERT_EQ(fx.sink->events().size(), 1u);
  // The payload is the row's id as JSON text, not the path.
  EXPECT_EQ(fx.sink->events()[0], (std::pair<std::string, std::string>{"file:deleted", "1"}));
}

TEST(DeleteFile, PermanentDeletesForGood) {
  QueryFixture fx;
  const std::string path = on_disk(fx, 11);
  auto r = fx.call("delete_file", delete_args(path, true));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(fx.trash->trashed.empty());
}

// Only the file the user saw goes: a regular file, reached without a link in its own name, still of
// its row's size and time (and device and inode where the row holds them). Anything else is refused
// and left as it is, in either mode.
TEST(DeleteFile, OnlyTheFileTheRowDescribes) {
  struct Case {
    const char* name;
    // Changes what lies at the row's path; answers the path that must stay as it is.
    std::function<std::filesystem::path(const std::filesystem::path& file)> change;
  };
  const Case cases[] = {
      {"replaced by other bytes of another size",
       [](const std::filesystem::path& f) {
         // 19 bytes in place of the 13 of "fixture bytes", so the size alone gives it away.
         test::write_file(f, "other, longer bytes");
         return f;
       }},
      {"replaced by another file of the same size and time",
       [](const std::filesystem::path& f) {
         struct stat st {};
         ::stat(f.c_str(), &st);
         const auto other = f.parent_path() / "other";
         // Also 13 bytes, so the size still agrees with the row.
         test::write_file(other, "FIXTURE BYTES");
         // Copies the old file's times to the nanosecond. With size and time equal, only the inode
         // can tell the two files apart; it differs because both exist at once before the rename.
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, other.c_str(), times, 0);
         std::filesystem::rename(other, f);
         return f;
       }},
      {"a folder where the file was",
       [](const std::filesystem::path& f) {
         // The name has to be free first, since write_file then creates a folder of that name to
         // hold inside.txt.
         std::filesystem::remove(f);
         test::write_file(f / "inside.txt", "keep me");
         return f / "inside.txt";
       }},
      {"a link where the file was",
       [](const std::filesystem::path& f) {
         // Two levels up is the disk folder, so the moved file stays within the listing and
         // checksums taken below.
         const auto elsewhere = f.parent_path().parent_path() / "elsewhere.txt";
         // A rename keeps inode, size and time. Following the link would therefore find a file
         // that matches the row in full, and only a look at the link itself reveals the change.
         std::filesystem::rename(f, elsewhere);
         std::filesystem::create_symlink(elsewhere, f);
         return elsewhere;
       }},
  };
  for (const auto& c : cases)
    for (bool permanent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (permanent ? ", for good" : ", to the Trash"));
      QueryFixture fx;
      const std::string path = on_disk(fx, 1);
      // The row holds the file's device and inode, as one that was hashed does.
      struct stat st {};
      ::stat(path.c_str(), &st);
      // Must run before the change below, so that the row describes the original file and not its
      // replacement.
      fx.db()
          .write_lock()
          ->execute("UPDATE files SET sha256_size = ?1, sha256_mtime_ns = 0, sha256_ctime_ns = 0, sha256_dev = ?2, "
                    "sha256_inode = ?3 WHERE id = 1",
                    int64_t(st.st_size), int64_t(st.st_dev), int64_t(st.st_ino));
      const auto kept = c.change(path);
      // The listing shows entries that were added, moved or removed, links and folders included;
      // the checksums show altered contents. Both are sorted because find promises no order.
      const std::string before = test::output_of("find " + test::quoted(fx.root() / "disk") + " | sort");
      const std::string sums =
          test::output_of("find " + test::quoted(fx.root() / "disk") + " -type f -exec sha256sum {} + | sort");
      auto r = fx.call("delete_file", delete_args(path, permanent));
      EXPECT_FALSE(r.ok);
      // One message covers all four changes in both modes, so the reply doesn't say which
      // comparison failed.
      EXPECT_EQ(r.json, err("删除文件失败: 文件在扫描后已被修改，未删除"));
      EXPECT_TRUE(std::filesystem::exists(kept));
      EXPECT_EQ(test::output_of("find " + test::quoted(fx.root() / "disk") + " | sort"), before);
      EXPECT_EQ(test::output_of("find " + test::quoted(fx.root() / "disk") + " -type f -exec sha256sum {} + | sort"),
                sums);
      EXPECT_TRUE(fx.trash->trashed.empty());
      // A refusal must leave the catalogue alone too: the row stays and no event is sent.
      EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files WHERE id = 1"), 1);
      EXPECT_TRUE(fx.sink->events().empty());
    }
}

TEST(DeleteFile, RefusalsTouchNothing) {
  struct Case {
    const char* path;
    std::vector<SourceState> connected;
    std::string reply;
  };
  // The replies show how far each request gets. The cloud row is refused although its source is
  // connected. A source listed as not connected, one missing from the list and an empty list all
  // count as offline. The connected phone passes that check and fails later, when its file is not
  // found. A path without a row gets the lookup failure.
  const Case cases[] = {
      {"/我的照片/旅行/北京.jpg", {{"百度网盘", true}}, err(kCloudRefusal)},
      {"/media/u/E/DCIM/axb.jpg", {{"E盘", false}}, err(kOfflineRefusal)},
      {"/media/u/E/DCIM/axb.jpg", {{"F盘", true}}, err(kOfflineRefusal)},
      {"手机-Pixel:/DCIM/old.jpg", {}, err(kOfflineRefusal)},
      {"手机-Mi 10:/DCIM/Camera/IMG_2024.jpg", {{"手机-Mi 10", true}}, err("删除文件失败: 未找到手机文件")},
      {"/not/catalogued.jpg", {}, err("文件未找到: Query returned no rows")},
      {"/home/u/pictures/2019/IMG_0001.jpg", {}, err("文件未找到: Query returned no rows")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new fixture for each case, so the row count and the event list start from a known state.
    QueryFixture fx;
    fx.connected = c.connected;
    const int64_t before = count(fx.db(), "SELECT COUNT(*) FROM files");
    auto r = fx.call("delete_file", nlohmann::json{{"filePath", c.path}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.reply);
    EXPECT_TRUE(fx.trash->trashed.empty());
    EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files"), before);
    EXPECT_TRUE(fx.sink->events().empty());
  }
}

TEST(DeleteFile, ConnectedUsbFileAndFailures) {
  QueryFixture fx;
  // on_disk changes a row's path but not its source, so the source still has to be listed as
  // connected for the deletion to go ahead.
  fx.connected = {{"E盘", true}};
  const std::string axb = on_disk(fx, 7), a_b = on_disk(fx, 6);
  ASSERT_TRUE(fx.call("delete_file", delete_args(axb)).ok);
  // From here on the fake Trash fails with this text, and the command puts its own prefix before
  // it. The permanent deletions below don't use the Trash, so the setting doesn't disturb them.
  fx.trash->failure = "Unable to find or create trash directory";
  auto r = fx.call("delete_file", delete_args(a_b));
  EXPECT_EQ(r.json, err("移入回收站失败: Unable to find or create trash directory"));
  // A folder that refuses the removal (immutable, which even root cannot change below).
  const auto folder = std::filesystem::path(a_b).parent_path();
  // Setting the flag needs privileges and a file system that supports it; where chattr fails, this
  // part is passed over.
  if (test::run("chattr +i " + test::quoted(folder) + " 2>/dev/null")) {
    r = fx.call("delete_file", delete_args(a_b, true));
    // Cleared before the reply is checked, since the removal further down and the clean-up of the
    // folder would fail on an immutable folder.
    test::run("chattr -i " + test::quoted(folder));
    EXPECT_EQ(r.json, err("删除文件失败: Operation not permitted"));
  }
  // Now the row outlives its file: a permanent deletion reports the system's error instead of
  // treating the missing file as already deleted.
  std::filesystem::remove(a_b);
  r = fx.call("delete_file", delete_args(a_b, true));
  EXPECT_EQ(r.json, err("删除文件失败: No such file or directory"));
  // None of the failed attempts may take the row away.
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files WHERE file_name = 'a_b.jpg'"), 1);
}

// A Trash that removes the catalogue row meanwhile, as another writer might.
struct RacingTrash : FakeTrash {
  std::function<void()> meanwhile;
  std::optional<std::string> move_to_trash(const std::string& path) override {
    // Runs before the move, so the row is already gone when the move reports success.
    meanwhile();
    return FakeTrash::move_to_trash(path);
  }
};

TEST(DeleteFile, RowRemovedMeanwhileStillSucceeds) {
  QueryFixture fx;
  auto racing = std::make_shared<RacingTrash>();
  racing->meanwhile = [&] { fx.db().write_lock()->execute("DELETE FROM files WHERE id = 3"); };
  // Takes the place of the fixture's own fake, and must be set before the command is called.
  fx.services->trash = racing;
  auto r = fx.call("delete_file", delete_args(on_disk(fx, 3)));
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(fx.sink->events().size(), 1u);
  // The event still carries id 3 although the row had vanished by then, so the id can't depend on
  // a lookup after the move.
  EXPECT_EQ(fx.sink->events()[0].second, "3");
}

// Points GLib's per-user folders at private ones for this test process. GLib reads them once per
// process, so this works when the test runs alone (as CTest runs every test); answers false when
// GLib had settled them earlier in this process. No fork: a forked child of a threaded process can
// deadlock on a lock another thread held.
bool use_private_glib_folders(const std::filesystem::path& data, const std::filesystem::path& config) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The private folder comes first, so its entries win. /usr/share stays in the list because the
  // shared MIME database, which GIO uses to tell file types, normally lives there.
  setenv("XDG_DATA_DIRS", (data.string() + ":/usr/share").c_str(), 1);
  // Asking for the folders is also what settles them: if GLib had read them before, the old values
  // come back and the comparison fails.
  return std::filesystem::path(g_get_user_data_dir()) == data &&
         std::filesystem::path(g_get_user_config_dir()) == config;
}

// Puts a real file into the catalogue.
void catalogue(QueryFixture& fx, const std::string& path) {
  // The file must exist, because file_size throws otherwise. The row is local, so no connected
  // source is needed, and it gets no modified_at.
  fx.db().write_lock()->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES (?1, ?2, ?3, "
      "'document', 'C盘', 'local')",
      path, std::filesystem::path(path).filename().string(), int64_t(std::filesystem::file_size(path)));
}

TEST(DeleteFile, GioTrashUnderPrivateDataHome) {
  QueryFixture fx;
  const auto files = fx.root() / "files";
  const std::string kept = (files / "报告 1.txt").string(), gone = (files / "gone.txt").string();
  test::write_file(kept, "hello");
  test::write_file(gone, "bye");
  catalogue(fx, kept);
  catalogue(fx, gone);
  const auto data_home = fx.root() / "xdg-data";
  // Comes before the first use of GIO, which would settle the folders and could send the file to
  // the user's real Trash.
  if (!use_private_glib_folders(data_home, fx.root() / "xdg-config"))
    GTEST_SKIP() << "GLib settled its folders earlier in this process; run this test alone";
  fx.services->trash = std::make_shared<GioTrash>();
  auto r = fx.call("delete_file", nlohmann::json{{"filePath", kept}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  auto p = fx.call("delete_file", nlohmann::json{{"filePath", gone}, {"permanent", true}}.dump());
  ASSERT_TRUE(p.ok) << p.json;
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(gone));
  // The Trash keeps the name as it was, with its space and Chinese characters, and a record of the
  // same name plus .trashinfo lies under info.
  EXPECT_EQ(test::read_file(data_home / "Trash/files/报告 1.txt"), "hello");
  const std::string info = test::read_file(data_home / "Trash/info/报告 1.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  // The permanent deletion must bypass the Trash, not pass through it.
  EXPECT_FALSE(std::filesystem::exists(data_home / "Trash/files/gone.txt"));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE file_path IN (?1, ?2)", kept, gone), 0);
}

TEST(OpenFile, FakeDefaultHandlerReceivesTheFile) {
  QueryFixture fx;
  const auto root = fx.root();
  // A space and Chinese characters in the path show that it reaches the viewer whole, as one
  // argument.
  const std::string doc = (root / "文档" / "notes 1.txt").string();
  test::write_file(doc, "text");
  catalogue(fx, doc);
  const auto record = root / "opened.txt";
  const auto script = root / "viewer.sh";
  // Written aside and renamed, so that the file appears whole.
  test::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".part' && mv '" + record.string() +
                               ".part' '" + record.string() + "'\n");
  chmod(script.c_str(), 0755);
  // Lies in applications under the folder that becomes XDG_DATA_HOME, where GIO looks for desktop
  // entries. %f hands the program a plain local path, not a URI.
  test::write_file(root / "data/applications/fake-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=" + script.string() +
                       " %f\nMimeType=text/plain;\n");
  // The user's own mimeapps.list takes precedence over system defaults, so a real text viewer on
  // the machine isn't started.
  test::write_file(root / "config/mimeapps.list", "[Default Applications]\ntext/plain=fake-viewer.desktop\n");
  if (!use_private_glib_folders(root / "data", root / "config"))
    GTEST_SKIP() << "GLib settled its folders earlier in this process; run this test alone";
  fx.services->opener = std::make_shared<GioOpener>();
  auto r = fx.call("open_in_system_player", nlohmann::json{{"filePath", doc}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  // The viewer runs as a separate process and the command doesn't wait for it to finish. Up to
  // 1200 pauses of 50 ms give it about 60 seconds; after that the comparison below fails.
  for (int i = 0; i < 1200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The script prints with '%s' and no newline, so the record is the path byte for byte.
  EXPECT_EQ(test::read_file(record), doc);
}

TEST(OpenFile, ExecutablesDesktopEntriesAndUncataloguedPathsAreRefused) {
  QueryFixture fx;
  const auto root = fx.root();
  const std::string script = (root / "run.sh").string(), entry = (root / "app.desktop").string(),
                    doc = (root / "a.txt").string(), elsewhere = (root / "b.txt").string();
  test::write_file(script, "#!/bin/sh\n");
  chmod(script.c_str(), 0755);
  test::write_file(entry, "[Desktop Entry]\n");
  test::write_file(doc, "a");
  test::write_file(elsewhere, "b");
  // b.txt is left out on purpose: it is as harmless as a.txt, so only the missing row can be why
  // it is refused.
  for (const auto& p : {script, entry, doc}) catalogue(fx, p);
  for (const auto& p : {script, entry, elsewhere}) {
    auto r = fx.call("open_in_system_player", nlohmann::json{{"filePath", p}}.dump());
    // The three refusals share one text, so the reply doesn't tell an uncatalogued path from a
    // file of a refused kind.
    EXPECT_EQ(r.json, to_json("无法打开文件: " + p));
  }
  EXPECT_TRUE(fx.call("open_in_system_player", nlohmann::json{{"filePath", doc}}.dump()).ok);
  // Only a.txt reached the opener, so the refusals happen before it is called.
  EXPECT_EQ(fx.opener->opened, std::vector<std::string>{doc});
}

}  // namespace
}  // namespace kolvanet
