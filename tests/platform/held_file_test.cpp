// A held file acts only on the file that was opened: links and folders are refused, a name swapped
// behind it is noticed, locks exclude other holders of the same file, and a file set aside is put
// back by its journal after a process that ended without settling it.
#include "platform/held_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "test_util.h"

namespace kolvanet {
namespace {

using std::filesystem::path;

TEST(HeldFile, HoldsOnlyARegularFileByItsOwnName) {
  test::TempDir dir;
  test::write_file(dir / "a.bin", "aaaa");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "a.bin", dir / "link.bin");
  struct Case {
    const char* name;
    HeldFile::LastLink last;
    std::optional<HoldFailure> failure;  // none: held
  } cases[] = {
      {"a.bin", HeldFile::LastLink::Refuse, std::nullopt},
      {"link.bin", HeldFile::LastLink::Refuse, HoldFailure::Link},
      {"link.bin", HeldFile::LastLink::Follow, std::nullopt},
      {"folder", HeldFile::LastLink::Refuse, HoldFailure::NotRegular},
      {"gone.bin", HeldFile::LastLink::Refuse, HoldFailure::Missing},
      {"folder/..", HeldFile::LastLink::Refuse, HoldFailure::NotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HeldFile::open((dir / c.name).string(), c.last);
    EXPECT_EQ(r.file.has_value(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(r.failure, *c.failure);
    }
  }
  // A file reached through a link is held, but its folder entry is the link's: it is never set aside.
  auto through_link = HeldFile::open((dir / "link.bin").string(), HeldFile::LastLink::Follow);
  AsideJournal journal(dir / "journal");
  EXPECT_TRUE(through_link.file->set_aside(journal).has_value());
  EXPECT_EQ(test::read_file(dir / "a.bin"), "aaaa");
}

TEST(HeldFile, SetAsideRemoveAndPutBackActOnTheHeldFileOnly) {
  test::TempDir dir;
  AsideJournal journal(dir / "journal");
  test::write_file(dir / "a.bin", "first");
  auto held = HeldFile::open((dir / "a.bin").string());
  ASSERT_TRUE(held.file);
  ASSERT_FALSE(held.file->set_aside(journal));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));
  EXPECT_TRUE(is_set_aside_now((dir / "a.bin").string()));
  // Another file took the name meanwhile: putting back keeps it and lands beside it.
  test::write_file(dir / "a.bin", "second");
  ASSERT_FALSE(held.file->put_back());
  EXPECT_FALSE(is_set_aside_now((dir / "a.bin").string()));
  EXPECT_EQ(test::read_file(dir / "a.bin"), "second");
  EXPECT_EQ(test::read_file(dir / "a (1).bin"), "first");
  // Its own name now names another file: removing by name refuses.
  EXPECT_FALSE(held.file->named_here());
  EXPECT_TRUE(held.file->remove().has_value());
  EXPECT_EQ(test::read_file(dir / "a.bin"), "second");

  // Set aside and removed: gone, and nothing else in the folder touched.
  auto other = HeldFile::open((dir / "a.bin").string());
  ASSERT_FALSE(other.file->set_aside(journal));
  ASSERT_FALSE(other.file->remove());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.bin"));
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left += e.path().filename() != "journal";
  EXPECT_EQ(left, 1u);  // "a (1).bin"
}

TEST(HeldFile, ASwapBetweenOpenAndSetAsideIsNoticed) {
  test::TempDir dir;
  AsideJournal journal(dir / "journal");
  test::write_file(dir / "a.bin", "mine");
  auto held = HeldFile::open((dir / "a.bin").string());
  std::filesystem::rename(dir / "a.bin", dir / "moved.bin");
  test::write_file(dir / "a.bin", "someone else's");
  EXPECT_FALSE(held.file->named_here());
  EXPECT_TRUE(held.file->set_aside(journal).has_value());
  EXPECT_EQ(test::read_file(dir / "a.bin"), "someone else's");
  EXPECT_EQ(test::read_file(dir / "moved.bin"), "mine");
}

TEST(FileLocks, ExcludeOtherHoldersOfTheSameFile) {
  test::TempDir dir;
  test::write_file(dir / "a.bin", "a");
  test::write_file(dir / "b.bin", "b");
  auto a = HeldFile::open((dir / "a.bin").string()), b = HeldFile::open((dir / "b.bin").string());
  auto a2 = HeldFile::open((dir / "a.bin").string());
  {
    FileLocks both({&*b.file, &*a.file}, std::chrono::milliseconds(0));
    ASSERT_TRUE(both.held());
    // Another open of a held file (another catalogue, another process) cannot take it.
    FileLocks other({&*a2.file}, std::chrono::milliseconds(0));
    EXPECT_FALSE(other.held());
  }
  FileLocks after({&*a2.file}, std::chrono::milliseconds(0));
  EXPECT_TRUE(after.held());
  // One file by two holders in one set is locked once, not against itself.
  auto b2 = HeldFile::open((dir / "b.bin").string());
  FileLocks same({&*b.file, &*b2.file}, std::chrono::milliseconds(0));
  EXPECT_TRUE(same.held());
}

// What a process that died while a file was set aside leaves: the journal's record and the file
// under its hidden name.
TEST(AsideJournal, RecoveryPutsBackWhatNoLiveProcessHolds) {
  test::TempDir dir;
  const path journal_file = dir / "deletion-aside.journal";
  test::write_file(dir / "photos/a b.jpg", "first");
  test::write_file(dir / "photos/taken.jpg", "second");
  test::write_file(dir / "photos/held.jpg", "third");
  std::vector<HeldFile*> leaked;  // never destroyed: as after a crash, nothing is put back
  {
    AsideJournal journal(journal_file);
    for (const char* name : {"a b.jpg", "taken.jpg", "held.jpg"}) {
      auto held = HeldFile::open((dir / "photos" / name).string());
      ASSERT_FALSE(held.file->set_aside(journal));
      leaked.push_back(new HeldFile(std::move(*held.file)));
    }
  }
  test::write_file(dir / "photos/taken.jpg", "new file of that name");
  // A damaged tail is ignored.
  std::FILE* f = std::fopen(journal_file.c_str(), "ab");
  std::fputs(".kolvanet-aside-00 999:/no", f);
  std::fclose(f);
  {
    // "held.jpg" is still locked by a live holder: it stays aside.
    FileLocks live({leaked[2]}, std::chrono::milliseconds(0));
    ASSERT_TRUE(live.held());
    EXPECT_EQ(recover_set_aside_files(journal_file), 2u);
    EXPECT_EQ(test::read_file(dir / "photos/a b.jpg"), "first");
    EXPECT_EQ(test::read_file(dir / "photos/taken.jpg"), "new file of that name");
    EXPECT_EQ(test::read_file(dir / "photos/taken (1).jpg"), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "photos/held.jpg"));
    // The journal keeps what is not settled yet.
    EXPECT_GT(std::filesystem::file_size(journal_file), 0u);
  }
  // The live holder ends: it puts its file back itself. The others find nothing left to put back.
  for (HeldFile* h : leaked) delete h;
  EXPECT_EQ(test::read_file(dir / "photos/held.jpg"), "third");
  EXPECT_EQ(test::read_file(dir / "photos/taken.jpg"), "new file of that name");
  EXPECT_EQ(recover_set_aside_files(journal_file), 0u);
  EXPECT_EQ(std::filesystem::file_size(journal_file), 0u);
  EXPECT_FALSE(is_set_aside_now((dir / "photos/held.jpg").string()));
}

}  // namespace
}  // namespace kolvanet
