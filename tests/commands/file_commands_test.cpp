// Deleting and opening a catalogued file: the guard, the Trash (a fake, and GIO under a private
// XDG_DATA_HOME), permanent deletion, the event, and opening through a fake default handler.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/query_fixture.h"

namespace kolvanet {
namespace {

using test::QueryFixture;

std::string err(const char* text) { return to_json(std::string_view(text)); }

int64_t count(Database& db, const std::string& sql) { return db.conn()->query_int64(sql).value_or(-1); }

TEST(DeleteFile, ToTheTrashRemovesRowTagsExifAndThumbnail) {
  QueryFixture fx;
  const std::string path = "/home/u/Pictures/2019/IMG_0001.jpg";
  auto r = fx.call("delete_file", R"({"filePath":"/home/u/Pictures/2019/IMG_0001.jpg","permanent":null})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"success":true,"message":"文件已删除"})");
  EXPECT_EQ(fx.trash->trashed, std::vector<std::string>{path});
  EXPECT_TRUE(fx.trash->removed.empty());
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files WHERE id = 1"), 0);
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM exif_data WHERE file_id = 1"), 0);
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM file_tags WHERE file_id = 1"), 0);
  EXPECT_EQ(fx.removed_thumbnails, std::vector<std::string>{path});
  ASSERT_EQ(fx.sink->events().size(), 1u);
  EXPECT_EQ(fx.sink->events()[0], (std::pair<std::string, std::string>{"file:deleted", "1"}));
}

TEST(DeleteFile, PermanentDeletesForGood) {
  QueryFixture fx;
  auto r = fx.call("delete_file", R"({"filePath":"/home/u/Music/song.mp3","permanent":true})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.trash->removed, std::vector<std::string>{"/home/u/Music/song.mp3"});
  EXPECT_TRUE(fx.trash->trashed.empty());
}

TEST(DeleteFile, RefusalsTouchNothing) {
  struct Case {
    const char* path;
    std::vector<SourceState> connected;
    std::string reply;
  };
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
    QueryFixture fx;
    fx.connected = c.connected;
    const int64_t before = count(fx.db(), "SELECT COUNT(*) FROM files");
    auto r = fx.call("delete_file", nlohmann::json{{"filePath", c.path}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.reply);
    EXPECT_TRUE(fx.trash->trashed.empty() && fx.trash->removed.empty());
    EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files"), before);
    EXPECT_TRUE(fx.sink->events().empty());
  }
}

TEST(DeleteFile, ConnectedUsbFileAndFailures) {
  QueryFixture fx;
  fx.connected = {{"E盘", true}};
  ASSERT_TRUE(fx.call("delete_file", R"({"filePath":"/media/u/E/DCIM/axb.jpg"})").ok);
  fx.trash->failure = "Unable to find or create trash directory";
  auto r = fx.call("delete_file", R"({"filePath":"/media/u/E/DCIM/a_b.jpg"})");
  EXPECT_EQ(r.json, err("移入回收站失败: Unable to find or create trash directory"));
  r = fx.call("delete_file", R"({"filePath":"/media/u/E/DCIM/a_b.jpg","permanent":true})");
  EXPECT_EQ(r.json, err("删除文件失败: Unable to find or create trash directory"));
  EXPECT_EQ(count(fx.db(), "SELECT COUNT(*) FROM files WHERE file_name = 'a_b.jpg'"), 1);
}

// A Trash that removes the catalogue row meanwhile, as another writer might.
struct RacingTrash : FakeTrash {
  std::function<void()> meanwhile;
  std::optional<std::string> move_to_trash(const std::string& path) override {
    meanwhile();
    return FakeTrash::move_to_trash(path);
  }
};

TEST(DeleteFile, RowRemovedMeanwhileStillSucceeds) {
  QueryFixture fx;
  auto racing = std::make_shared<RacingTrash>();
  racing->meanwhile = [&] { fx.db().write_lock()->execute("DELETE FROM files WHERE id = 3"); };
  fx.services->trash = racing;
  auto r = fx.call("delete_file", R"({"filePath":"/home/u/Pictures/2021/beach.png"})");
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(fx.sink->events().size(), 1u);
  EXPECT_EQ(fx.sink->events()[0].second, "3");
}

// Points GLib's per-user folders at private ones for this test process. GLib reads them once per
// process, so this works when the test runs alone (as CTest runs every test); answers false when
// GLib had settled them earlier in this process. No fork: a forked child of a threaded process can
// deadlock on a lock another thread held.
bool use_private_glib_folders(const std::filesystem::path& data, const std::filesystem::path& config) {
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", (data.string() + ":/usr/share").c_str(), 1);
  return std::filesystem::path(g_get_user_data_dir()) == data &&
         std::filesystem::path(g_get_user_config_dir()) == config;
}

// Puts a real file into the catalogue.
void catalogue(QueryFixture& fx, const std::string& path) {
  fx.db().write_lock()->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES (?1, ?2, 5, "
      "'document', 'C盘', 'local')",
      path, std::filesystem::path(path).filename().string());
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
  if (!use_private_glib_folders(data_home, fx.root() / "xdg-config"))
    GTEST_SKIP() << "GLib settled its folders earlier in this process; run this test alone";
  fx.services->trash = std::make_shared<GioTrash>();
  auto r = fx.call("delete_file", nlohmann::json{{"filePath", kept}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  auto p = fx.call("delete_file", nlohmann::json{{"filePath", gone}, {"permanent", true}}.dump());
  ASSERT_TRUE(p.ok) << p.json;
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(test::read_file(data_home / "Trash/files/报告 1.txt"), "hello");
  const std::string info = test::read_file(data_home / "Trash/info/报告 1.txt.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data_home / "Trash/files/gone.txt"));
  EXPECT_EQ(fx.db().conn()->query_int64("SELECT COUNT(*) FROM files WHERE file_path IN (?1, ?2)", kept, gone), 0);
}

TEST(OpenFile, FakeDefaultHandlerReceivesTheFile) {
  QueryFixture fx;
  const auto root = fx.root();
  const std::string doc = (root / "文档" / "notes 1.txt").string();
  test::write_file(doc, "text");
  catalogue(fx, doc);
  const auto record = root / "opened.txt";
  const auto script = root / "viewer.sh";
  // Written aside and renamed, so that the file appears whole.
  test::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".part' && mv '" + record.string() +
                               ".part' '" + record.string() + "'\n");
  chmod(script.c_str(), 0755);
  test::write_file(root / "data/applications/fake-viewer.desktop",
                   "[Desktop Entry]\nType=Application\nName=Fake Viewer\nExec=" + script.string() +
                       " %f\nMimeType=text/plain;\n");
  test::write_file(root / "config/mimeapps.list", "[Default Applications]\ntext/plain=fake-viewer.desktop\n");
  if (!use_private_glib_folders(root / "data", root / "config"))
    GTEST_SKIP() << "GLib settled its folders earlier in this process; run this test alone";
  fx.services->opener = std::make_shared<GioOpener>();
  auto r = fx.call("open_in_system_player", nlohmann::json{{"filePath", doc}}.dump());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  for (int i = 0; i < 1200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  for (const auto& p : {script, entry, doc}) catalogue(fx, p);
  for (const auto& p : {script, entry, elsewhere}) {
    auto r = fx.call("open_in_system_player", nlohmann::json{{"filePath", p}}.dump());
    EXPECT_EQ(r.json, to_json("无法打开文件: " + p));
  }
  EXPECT_TRUE(fx.call("open_in_system_player", nlohmann::json{{"filePath", doc}}.dump()).ok);
  EXPECT_EQ(fx.opener->opened, std::vector<std::string>{doc});
}

}  // namespace
}  // namespace kolvanet
