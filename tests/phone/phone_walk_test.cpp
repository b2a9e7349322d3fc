/*
 * Checks how a phone's object tree is flattened into a list of files, with fake phones standing in
 * for a device. The walk tests build a tree of fake nodes, add it to the fixture's backend and
 * then open the phone by its id, so the phone has to be added first. Most go through one helper
 * that runs the walk and returns the files, the result and the emitted events together. The
 * failure tests pin down what is kept, what is reported as unlisted and when an error is set.
 */
#include "phone/phone_walk.h"

#include <gtest/gtest.h>

#include "command_harness.h"
#include "fake_phone_fixture.h"

namespace kolvanet {
namespace {

using test::RecordingSink;
using test::ScopedFakePhones;

// The text after the last dot decides, so "archive.tar.gz" is judged by "gz" alone and
// ".hidden.jpg" is an image despite its leading dot. No extension, an empty one or an unlisted one
// gives "other". With Unicode lower-casing the KELVIN SIGN would become "k" and turn the last name
// into an "mkv".
TEST(PhoneWalk, FileKindByLowerCasedExtension) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"IMG_0001.JPG", "image"}, {"archive.tar.gz", "other"}, {".nomedia", "other"}, {"README", "other"},
      {"name.", "other"},        {"clip.MOV", "video"},       {"notes.md", "document"}, {"song.Flac", "audio"},
      {".hidden.jpg", "image"},  {"photo.HEIC", "image"},     {"", "other"},
      // Narrower than a drive's classes: no TIFF, no software, ASCII case only (KELVIN SIGN stays).
      {"scan.TIFF", "other"},    {"setup.exe", "other"},      {"app.apk", "other"},
      {"movie.M\xE2\x84\xAAV", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_file_kind(c.name), c.kind) << c.name;
}

// Zero is the first time that yields text. That text depends on the machine's time zone, so only
// its length of 19 characters is compared.
TEST(PhoneWalk, ModifiedTextIsLocalTimeAndEmptyWhenUnknownOrBefore1970) {
  EXPECT_EQ(phone_modified_text(std::nullopt), "");
  EXPECT_EQ(phone_modified_text(-1), "");
  EXPECT_EQ(phone_modified_text(0).size(), 19u);
}

struct Walked {
  std::vector<PhoneFile> files;
  PhoneWalkResult result;
  std::vector<std::string> events;
};

// Uses a fresh core and sink per call, so the recorded events belong to this walk alone. The
// `phones` handle serves only to open the phone; the walk itself gets the handle of the new core.
Walked walk(const AppHandle& phones, const std::string& device_id) {
  auto sink = std::make_shared<RecordingSink>();
  auto core = std::make_shared<AppCore>();
  core->events = sink;
  auto phone = open_phone(phones, device_id);
  Walked w;
  uint64_t counter = 0;
  // The empty parent path makes the listed paths begin with the storage's name, as in
  // "Internal/a.jpg". The counter starts at 0 here, so it must end equal to the number of files.
  w.result = walk_phone_objects(*phone, phone->root(), "", w.files, AppHandle(core), counter);
  EXPECT_EQ(counter, w.files.size());
  w.events = sink->lines();
  return w;
}

std::vector<std::string> paths(const std::vector<PhoneFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(PhoneWalk, DepthFirstInDeviceOrderWithFacts) {
  ScopedFakePhones fakes;
  FakePhoneNode album;  // not a folder, yet it holds children: walked into, not listed
  album.name = "Album";
  album.content = PhoneContent::Other;
  album.children = {fake_file("a1.jpg")};
  FakePhoneNode undated = fake_file("notes.txt", "hello", std::nullopt);
  // An unknown size is reported as 0, see the check on files[2] below.
  undated.size.reset();
  FakePhoneNode named;  // no original file name: its name is used
  named.name = "Voice 1.m4a";
  named.data = "x";
  fakes.backend->add({{"p1", "Pixel"},
                      {fake_storage("Internal", {fake_folder("DCIM", {fake_file("IMG_0001.JPG", "jpegdata", 0)}),
                                                 album, fake_folder("Empty"), undated, named}),
                       fake_storage("SD card", {fake_file("b.mp4", "vv")})},
                      {}});
  auto w = walk(fakes.app, "p1");
  EXPECT_TRUE(w.result.complete);
  EXPECT_TRUE(w.result.unlisted.empty());
  // A folder's content comes before its next sibling, and the first storage is finished before the
  // second begins. The folder "Empty" leaves no trace, neither as a file nor as unlisted.
  EXPECT_EQ(paths(w.files), (std::vector<std::string>{"Internal/DCIM/IMG_0001.JPG", "Internal/Album/a1.jpg",
                                                       "Internal/notes.txt", "Internal/Voice 1.m4a",
                                                       "SD card/b.mp4"}));
  const auto& img = w.files[0];
  EXPECT_EQ(img.name, "IMG_0001.JPG");
  EXPECT_EQ(img.kind, "image");
  EXPECT_EQ(img.size, 8u);
  // A time of 0 is a known date, unlike the missing one of "notes.txt", which gives an empty text.
  EXPECT_EQ(img.modified, phone_modified_text(0));
  EXPECT_FALSE(img.object_id.empty());
  EXPECT_EQ(w.files[2].modified, "");
  EXPECT_EQ(w.files[2].size, 0u);
  EXPECT_EQ(w.files[3].kind, "other");
  EXPECT_EQ(w.files[4].kind, "video");
  // Five files stay below the first progress step of 100.
  EXPECT_TRUE(w.events.empty());
}

TEST(PhoneWalk, ProgressEveryHundredthFile) {
  ScopedFakePhones fakes;
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal", {fake_folder_of_files("DCIM", 250, "IMG_", ".jpg")})}, {}});
  auto w = walk(fakes.app, "p1");
  EXPECT_EQ(w.files.size(), 250u);
  // With 250 files, events come at 100 and 200; the last 50 cause none. The total stays 0
  // throughout, even at the end.
  EXPECT_EQ(w.events, (std::vector<std::string>{R"(phone-scan:progress {"current":100,"total":0})",
                                                 R"(phone-scan:progress {"current":200,"total":0})"}));
}

TEST(PhoneWalk, UnreadableFolderIsSkippedAndMakesTheWalkIncomplete) {
  ScopedFakePhones fakes;
  auto locked = fake_folder("Private", {fake_file("secret.jpg")});
  // The listing fails before it hands out a child, so nothing of "Private" is found.
  locked.fail_listing_after = 0;
  auto broken = fake_folder("Music", {fake_file("1.mp3"), fake_file("2.mp3"), fake_file("3.mp3")});
  // Two children are handed out before the failure: "1.mp3" and "2.mp3" are kept, "3.mp3" is lost,
  // and the folder still counts as unlisted.
  broken.fail_listing_after = 2;
  fakes.backend->add({{"p1", "Pixel"},
                      {fake_storage("Internal", {fake_file("a.jpg"), locked, fake_file("b.jpg"), broken,
                                                 fake_folder("DCIM", {fake_file("c.jpg")})})},
                      {}});
  auto w = walk(fakes.app, "p1");
  EXPECT_EQ(paths(w.files), (std::vector<std::string>{"Internal/a.jpg", "Internal/b.jpg", "Internal/Music/1.mp3",
                                                       "Internal/Music/2.mp3", "Internal/DCIM/c.jpg"}));
  EXPECT_FALSE(w.result.complete);
  EXPECT_EQ(w.result.unlisted, (std::vector<std::string>{"Internal/Private", "Internal/Music"}));
  // A failure below the starting object only marks the walk as incomplete; its siblings are still
  // walked and no error is returned.
  EXPECT_FALSE(w.result.error);
}

TEST(PhoneWalk, LockedPhoneWithoutStorageIsIncomplete) {
  ScopedFakePhones fakes;
  FakePhone phone{{"p1", "Pixel"}, {fake_storage("Internal", {fake_file("a.jpg")})}, {}};
  phone.faults.locked = true;
  fakes.backend->add(phone);
  auto w = walk(fakes.app, "p1");
  EXPECT_TRUE(w.files.empty());
  EXPECT_FALSE(w.result.complete);
  // The empty string is the path the walk was started with, so here it stands for the phone's root
  // itself.
  EXPECT_EQ(w.result.unlisted, (std::vector<std::string>{""}));
}

TEST(PhoneWalk, ParentThatCannotBeListedAnswersTheFailure) {
  ScopedFakePhones fakes;
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal", {fake_file("a.jpg")})}, {}});
  auto phone = open_phone(fakes.app, "p1");
  // Unplugged only after opening, so that the failure hits the listing of the root and not
  // open_phone.
  fakes.backend->unplug("p1");
  std::vector<PhoneFile> files;
  uint64_t counter = 0;
  auto r = walk_phone_objects(*phone, phone->root(), "", files, AppHandle(), counter);
  EXPECT_FALSE(r.complete);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace kolvanet
