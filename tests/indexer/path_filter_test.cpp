#include "indexer/path_filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "test_util.h"

namespace kolvanet {
namespace {

constexpr const char* kD = "/media/u/D";  // a drive mounted below the system drive

TEST(IsSkippedPath, BelowTheDriveRoot) {
  struct Case {
    std::string path;
    bool system_drive;
    bool skipped;
  } cases[] = {
      {"/media/u/D/pics/Windows/a.jpg", false, false},  // WINDOWS counts only directly below the root
      {"/media/u/D/Windows/a.jpg", false, true},
      {"/media/u/D/windows", false, true},  // the folder itself, any case
      {"/media/u/D/Program Files (x86)/x/a.png", false, true},
      {"/media/u/D/$Recycle.Bin/S-1/a.png", false, true},
      {"/media/u/D/System Volume Information/x", false, true},
      {"/media/u/D/pics/build/a.jpg", false, true},
      {"/media/u/D/pics/builds/a.jpg", false, false},
      {"/media/u/D/pics/dist", false, true},  // a file named exactly dist
      {"/media/u/D/pics/out", false, true},
      {"/media/u/D/pics/dist.zip", false, false},
      {"/media/u/D/src/node_modules/pkg/logo.png", false, true},
      {"/media/u/D/repo/.git/HEAD", false, true},
      {"/media/u/D/a/__pycache__/m.pyc", false, true},
      {"/media/u/D/d\xC4\xB1st/a.jpg", false, true},  // dotless i upper-cases to I: DIST
      {"/media/u/D/bu\xFFild/a.jpg", false, false},   // not text: matches nothing
      {"/media/u/D/.Trash-1000/files/a.jpg", false, true},
      // A volume mounted inside the drive keeps its Trash at its own top.
      {"/media/u/D/x/.Trash-1000/a.jpg", false, true},
      // Every Trash form, at any depth: a volume's shared Trash, another user's, macOS's, Windows's.
      {"/media/u/D/.Trash-abc/a.jpg", false, true},
      {"/media/u/D/.Trash/1000/files/a.jpg", false, true},
      {"/media/u/D/old/.trash/a.jpg", false, true},
      {"/media/u/D/mac/.Trashes/501/a.jpg", false, true},
      {"/media/u/D/win/$RECYCLE.BIN/S-1-5/$RAB.jpg", false, true},
      {"/media/u/D/.Trash-/a.jpg", false, false},
      {"/media/u/D/.Trashcan/a.jpg", false, false},
      // A file set aside for a moment by a deletion.
      {"/media/u/D/pics/.kolvanet-aside-00112233aabbccdd", false, true},
      {"/media/u/D/pics/kolvanet-aside-1", false, false},
      {"/media/u/D/usr/a.jpg", false, false},               // system folders only on the system drive
      {"/media/u/D/./Windows/../pics/a.jpg", false, true},  // "." and ".." are passed over
      {"/usr/share/a.png", true, true},
      {"/etc/x.conf", true, true},
      {"/lib64/a.so", true, true},
      {"/lost+found/a", true, true},
      {"/home/u/usr/a.png", true, false},
      {"/home/u/Pictures/a.png", true, false},
      {"/Windows/a.jpg", true, true},
      {"/home/u/WINDOWS/a.jpg", true, false},
      {"/.Trash-0/a", true, true},
      // Every home's Trash, where deleted files go: the recycle bin of this platform.
      {"/home/u/.local/share/Trash/files/a.jpg", true, true},
      {"/home/u/.local/share/Trash/info/a.jpg.trashinfo", true, true},
      {"/root/.local/share/Trash", true, true},
      {"/media/u/D/backup/home/v/.local/share/Trash/files/a.jpg", false, true},
      {"/home/u/.local/share/Trashcan/a.jpg", true, false},
      {"/home/u/share/Trash/a.jpg", true, false},
      {"/home/u/Pictures/Trash/a.jpg", true, false},
      {"/Windows/a.jpg", false, true},  // outside the root: counted from "/"
      {"/elsewhere/Windows/a.jpg", false, false},
  };
  for (const auto& c : cases) {
    std::string root = c.system_drive ? "/" : kD;
    EXPECT_EQ(is_skipped_path(c.path, root, c.system_drive), c.skipped) << c.path;
  }
}

TEST(IsSkippedPath, TheTrashOfXdgDataHome) {
  test::ScopedEnv env("XDG_DATA_HOME", "/data/u");
  EXPECT_TRUE(is_skipped_path("/data/u/Trash/files/a.jpg", "/", true));
  EXPECT_FALSE(is_skipped_path("/data/u/Pictures/a.jpg", "/", true));
  test::ScopedEnv relative("XDG_DATA_HOME", "data");  // not absolute: ignored, as the XDG base directory rules say
  EXPECT_FALSE(is_skipped_path("/data/u/Trash/files/a.jpg", "/", true));
}

TEST(IsSkippedPath, FindsTheDriveInTheTable) {
  test::TempDir tmp;
  test::write_file(tmp / "map.json", R"({"C":{"root":"/","kind":"Fixed"},"E":{"root":")" +
                                         (tmp / "E").string() + R"(","kind":"Removable"}})");
  test::ScopedEnv drive_map("KOLVANET_DRIVE_MAP", (tmp / "map.json").string());
  EXPECT_TRUE(is_skipped_path(tmp / "E" / "Windows" / "a.jpg"));
  EXPECT_FALSE(is_skipped_path(tmp / "E" / "pics" / "Windows" / "a.jpg"));
  EXPECT_FALSE(is_skipped_path(tmp / "E" / "usr" / "a.jpg"));
  EXPECT_TRUE(is_skipped_path("/usr/a.jpg"));
}

TEST(IsAppPath, WholeComponentsFromTheLeft) {
  struct Case {
    std::string path, exe_dir, data_dir;
    bool app;
  } cases[] = {
      {"/opt/app/data/x.jpg", "/opt/bin", "/opt/app/data", true},
      {"/opt/app/data2/x.jpg", "/opt/bin", "/opt/app/data", false},
      {"/opt/app/data", "/opt/bin", "/opt/app/data", true},
      {"/opt/bin/kolvanet", "/opt/bin", "/home/u/.local/share/kolvanet", true},
      {"/opt/Bin/x", "/opt/bin", "/d", false},
      {"/anything/at/all", "/", "/d", true},  // an executable in a drive's root covers the drive
      {"/home/u/.local/share/kolvanet/thumbnails/a.jpg", "/opt/bin", "/home/u/.local/share/kolvanet", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_path(c.path, c.exe_dir, c.data_dir), c.app) << c.path;
}

TEST(IsAppPath, TheRunningExecutablesFolder) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(is_app_path(exe.parent_path() / "x.png"));
  EXPECT_FALSE(is_app_path("/nonexistent-top/x.png"));
}

// The walk's filter answers what the two whole-path checks answer, for paths met in walk order
// (several in one folder) and out of it, across roots, system drive, program folders and XDG Trash.
TEST(WalkFilter, AgreesWithTheWholePathChecks) {
  const char* parts[] = {"Windows",       "pics",
                         "build",         "照片",
                         "d\xC4\xB1st",   ".local",
                         "share",         "Trash",
                         ".Trash-1000",   "usr",
                         "bin",           "data",
                         "kolvanet",      "a.jpg",
                         "Program Files", "node_modules",
                         "bu\xFFild",     "下载",
                         ".Trash",        ".Trashes",
                         "$Recycle.Bin",  ".kolvanet-aside-0f"};
  struct Setup {
    std::string root;
    bool system_drive;
    std::string exe_dir, data_dir, xdg;
  } setups[] = {
      {"/media/u/D", false, "/opt/bin", "/media/u/D/data/kolvanet", "/media/u/D/share"},
      {"/", true, "/usr/bin", "/home/u/.local/share/kolvanet", "/home/u/.local/share"},
      {"/media/u/D", false, "/media/u/D/pics", "/media/u/D/data", ""},
      {"/", false, "/", "/d", "relative"},
  };
  uint64_t h = 1;
  auto next = [&h] { return (h = h * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (const auto& s : setups) {
    test::ScopedEnv env("XDG_DATA_HOME", s.xdg);
    WalkFilter filter(s.root, s.system_drive, s.exe_dir, s.data_dir);
    std::string base = s.root == "/" ? "" : s.root;
    for (int folder = 0; folder < 400; ++folder) {
      std::string dir = folder % 7 == 0 ? "/elsewhere" : base;  // now and then a folder outside the root
      const size_t depth = next() % 5;
      for (size_t k = 0; k < depth; ++k) dir += "/" + std::string(parts[next() % std::size(parts)]);
      for (int file = 0; file < 4; ++file) {
        const std::string path = dir + "/" + parts[next() % std::size(parts)];
        const bool want = is_skipped_path(path, s.root, s.system_drive) || is_app_path(path, s.exe_dir, s.data_dir);
        EXPECT_EQ(filter.skipped(path), want) << s.root << " " << path;
      }
    }
    for (const char* path : {"/media/u/D", "/media/u/D/data/kolvanet", "/media/u/D/share/Trash", "/usr/bin",
                             "/home/u/.local/share/Trash", "/media/u/D/pics", "/media", "/"}) {
      const bool want = is_skipped_path(path, s.root, s.system_drive) || is_app_path(path, s.exe_dir, s.data_dir);
      EXPECT_EQ(filter.skipped(path), want) << s.root << " " << path;
    }
  }
}

}  // namespace
}  // namespace kolvanet
