/*
 * Drives the phone access functions against fake phones and checks both their answers and the work
 * they cost. A PhoneAccess test builds ScopedFakePhones, adds phones to its backend, then calls
 * through that fixture's app handle, which is what ties a call to one set of phones and
 * connections. The backend counts opens, listings and operations, so a test can tell a shared
 * connection or a cached path from repeated work. Those counts add up over a test, so the order of
 * the calls is part of what is checked. The PhoneMtp test at the end needs no phone and checks how
 * a device id is put together.
 */
#include "phone/phone_access.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "fake_phone_fixture.h"
#include "phone/phone_walk.h"
#include "platform/phone_mtp.h"

namespace kolvanet {
namespace {

using test::ScopedFakePhones;

// Turns the outcome into a string, so that success and failure are compared the same way. Only
// CommandError is caught; another exception type would fail the test. The opened connection is
// dropped at once, so the caller holds nothing afterwards.
std::string open_error(const AppHandle& app, const std::string& device_id) {
  try {
    open_phone(app, device_id);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "opened";
}

TEST(PhoneAccess, OpenFailuresCarryTheirTexts) {
  ScopedFakePhones fakes;
  fakes.backend->add({{"mtp:18d1:4ee1:ABC", "Pixel"}, {}, {}});
  FakePhone held{{"mtp:04e8:6860:XYZ", "Galaxy"}, {}, {}};
  // The backend's own words end up behind the prefix of the message, as the busy phone's
  // expectation below shows.
  held.faults.busy = "held by another program";
  fakes.backend->add(held);
  EXPECT_EQ(open_error(fakes.app, "mtp:18d1:4ee1:ABC"), "opened");
  EXPECT_EQ(open_error(fakes.app, "mtp:18d1:4ee1:AB"), kPhoneNotFoundText);   // a prefix does not match
  EXPECT_EQ(open_error(fakes.app, "mtp:18d1:4ee1:abc"), kPhoneNotFoundText);  // nor another letter case
  EXPECT_EQ(open_error(fakes.app, "mtp:04e8:6860:XYZ"), "打开设备失败: held by another program");
  // The Pixel opened a moment ago and now fails, so opening lists the devices first, even for an
  // id that was opened before.
  fakes.backend->fail_listing("the bus is gone");
  EXPECT_EQ(open_error(fakes.app, "mtp:18d1:4ee1:ABC"), "枚举设备失败: the bus is gone");
  try {
    list_phones(fakes.app);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "枚举设备失败: the bus is gone");
  }
}

// Each application has its own phones: its backend and its open connections.
TEST(PhoneAccess, EachApplicationHasItsOwnPhones) {
  ScopedFakePhones one, two;
  one.backend->add({{"p1", "Pixel"}, {fake_storage("Internal")}, {}});
  two.backend->add({{"p2", "Galaxy"}, {fake_storage("Internal")}, {}});
  EXPECT_EQ(open_error(one.app, "p1"), "opened");
  EXPECT_EQ(open_error(two.app, "p1"), kPhoneNotFoundText);
  EXPECT_EQ(open_error(two.app, "p2"), "opened");
  EXPECT_EQ(phone_backend(one.app), one.backend);
  ASSERT_EQ(list_phones(two.app).size(), 1u);
  EXPECT_EQ(list_phones(two.app)[0].device_id, "p2");
  // Holding first keeps the old connection alive. Otherwise the new one could be created at the
  // same address and the two pointers would compare equal by chance.
  const auto first = open_phone(one.app, "p1");
  set_phone_backend(one.app, one.backend);  // set again: the open connections are dropped
  EXPECT_NE(open_phone(one.app, "p1"), first);
}

TEST(PhoneAccess, OneSharedConnectionPerPhoneUntilItGoesAway) {
  ScopedFakePhones fakes;
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal")}, {}});
  auto a = open_phone(fakes.app, "p1");
  auto b = open_phone(fakes.app, "p1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(fakes.backend->opens("p1"), 1u);
  // a and b still hold the connection here. A held connection must not make an absent phone look
  // present.
  fakes.backend->unplug("p1");
  EXPECT_EQ(open_error(fakes.app, "p1"), kPhoneNotFoundText);
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal")}, {}});  // plugged in again
  auto c = open_phone(fakes.app, "p1");
  EXPECT_NE(c, a);
  EXPECT_EQ(fakes.backend->opens("p1"), 1u);  // the new phone's first open
  // All handles are released first, so nobody uses the connection, and an idle limit of zero
  // seconds makes it due for closing at once. The open that follows is then the second real one on
  // this phone.
  a.reset();
  b.reset();
  c.reset();
  close_idle_phones(fakes.app, std::chrono::seconds(0));
  open_phone(fakes.app, "p1");
  EXPECT_EQ(fakes.backend->opens("p1"), 2u);
}

TEST(PhoneAccess, ResolvingEveryFileOfALargeFolderListsItOnce) {
  ScopedFakePhones fakes;
  fakes.backend->add(
      {{"p1", "Pixel"}, {fake_storage("Internal", {fake_folder_of_files("DCIM", 5000, "IMG_", ".jpg")})}, {}});
  auto phone = open_phone(fakes.app, "p1");
  for (int i = 1; i <= 5000; ++i) {
    // A name such as "Internal/DCIM/IMG_0001.jpg" has 26 characters, so it fits with its
    // terminator.
    char name[32];
    std::snprintf(name, sizeof name, "Internal/DCIM/IMG_%04d.jpg", i);
    auto o = phone->resolve(name);
    ASSERT_TRUE(o) << name;
    // 14 is the length of "Internal/DCIM/", so the comparison is with the bare file name.
    EXPECT_EQ(o->path_name(), std::string(name).substr(14));
  }
  EXPECT_LE(fakes.backend->listings("p1", "Internal/DCIM"), 2u);
  EXPECT_EQ(fakes.backend->listings("p1"), 3u);  // the root, the storage, the folder

  // A file added later: its folder is listed once more.
  fakes.backend->edit("p1", [](FakePhone& p) { p.storages[0].children[0].children.push_back(fake_file("new.jpg")); });
  // The new name is not in the cache, and a miss must not be taken as final: the folder's count
  // goes from 1 to 2.
  EXPECT_TRUE(phone->resolve("Internal/DCIM/new.jpg"));
  EXPECT_EQ(fakes.backend->listings("p1", "Internal/DCIM"), 2u);
}

TEST(PhoneAccess, AWalkFillsThePathCache) {
  ScopedFakePhones fakes;
  fakes.backend->add(
      {{"p1", "Pixel"}, {fake_storage("Internal", {fake_folder_of_files("DCIM", 300, "IMG_", ".jpg")})}, {}});
  auto phone = open_phone(fakes.app, "p1");
  std::vector<PhoneFile> files;
  uint64_t counter = 0;
  walk_phone_objects(*phone, phone->root(), "", files, AppHandle(), counter);
  // Taken after the walk, so the 300 lookups below must add nothing to it. The walk starts at the
  // root with an empty prefix, which gives paths spelled just as resolve expects them.
  uint64_t listed = fakes.backend->listings("p1");
  for (const auto& f : files) ASSERT_EQ(phone->resolve(f.path)->id, f.object_id);
  EXPECT_EQ(fakes.backend->listings("p1"), listed);
}

TEST(PhoneAccess, PathsWithEmptyComponentsOrUnknownNamesFindNothing) {
  ScopedFakePhones fakes;
  // Both nodes answer to a.jpg: this one keeps it from fake_file although its name becomes
  // "other", while by_name has nothing but its name.
  FakePhoneNode renamed = fake_file("a.jpg", "second");
  renamed.name = "other";
  FakePhoneNode by_name;
  by_name.name = "a.jpg";
  by_name.data = "first";
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal", {by_name, renamed})}, {}});
  // Paths are matched as written: empty parts are not skipped, a leading slash is not removed and
  // letter case counts.
  for (const char* path : {"", "Internal/", "Internal//a.jpg", "/Internal/a.jpg", "Internal/A.JPG", "SD/a.jpg"})
    EXPECT_FALSE(find_phone_object(fakes.app, "p1", path)) << path;
  EXPECT_EQ(read_phone_file(fakes.app, "p1", "Internal/a.jpg"), "first");  // the one listed first wins
  EXPECT_EQ(read_phone_file(fakes.app, "p1", "Internal/other"), "second");  // a name serves as well
  // An unknown phone gives an empty answer here, where open_phone throws.
  EXPECT_FALSE(find_phone_object(fakes.app, "nope", "Internal/a.jpg"));
}

TEST(PhoneAccess, HeadsWholeFilesAndSizes) {
  ScopedFakePhones fakes;
  std::string data(1000, 'x');
  // The first byte differs from the rest, so a read that starts at a wrong offset cannot compare
  // equal.
  data[0] = 'A';
  FakePhone phone{{"p1", "Pixel"}, {fake_storage("Internal", {fake_file("v.mp4", data)})}, {}};
  phone.faults.max_read = 100;  // a device that delivers 100 bytes per request
  fakes.backend->add(phone);
  EXPECT_EQ(read_phone_file_head(fakes.app, "p1", "Internal/v.mp4", 10), data.substr(0, 10));
  EXPECT_EQ(read_phone_file_head(fakes.app, "p1", "Internal/v.mp4", 500)->size(), 100u);  // one request only
  // A whole read has to go on asking: 1000 bytes at 100 per request take ten requests.
  EXPECT_EQ(read_phone_file(fakes.app, "p1", "Internal/v.mp4"), data);
  // One byte over the limit gives nothing at all, not the first 999 bytes.
  EXPECT_FALSE(read_phone_file(fakes.app, "p1", "Internal/v.mp4", 999));  // above the cap
  EXPECT_EQ(phone_file_size(fakes.app, "p1", "Internal/v.mp4"), 1000u);
  EXPECT_FALSE(read_phone_file(fakes.app, "p1", "Internal"));  // a storage has no data
  fakes.backend->edit("p1", [](FakePhone& p) { p.faults.max_read.reset(); });
  EXPECT_EQ(read_phone_file_head(fakes.app, "p1", "Internal/v.mp4", 5000), data);  // never padded
}

TEST(PhoneAccess, UnpluggedMidwayAnswersNothing) {
  ScopedFakePhones fakes;
  FakePhone phone{{"p1", "Pixel"}, {fake_storage("Internal", {fake_file("a.jpg", "aa"), fake_file("b.jpg", "bb")})}, {}};
  phone.faults.unplug_after = 3;  // root, storage, one read
  fakes.backend->add(phone);
  EXPECT_EQ(read_phone_file(fakes.app, "p1", "Internal/a.jpg"), "aa");
  // The first read used up the three operations. Loss of the phone shows as an empty answer, not
  // as an exception, and the count stays at 3.
  EXPECT_FALSE(read_phone_file(fakes.app, "p1", "Internal/b.jpg"));
  EXPECT_EQ(fakes.backend->operations("p1"), 3u);
  EXPECT_TRUE(list_phones(fakes.app).empty());
}

TEST(PhoneAccess, DeleteRemovesTheObject) {
  ScopedFakePhones fakes;
  fakes.backend->add({{"p1", "Pixel"}, {fake_storage("Internal", {fake_file("a.jpg", "aa"), fake_file("b.jpg", "bb")})}, {}});
  EXPECT_TRUE(delete_phone_file(fakes.app, "p1", "Internal/b.jpg"));
  // The path was valid until the delete, so the lookup must not be answered from what was cached
  // before.
  EXPECT_FALSE(find_phone_object(fakes.app, "p1", "Internal/b.jpg"));
  EXPECT_EQ(read_phone_file(fakes.app, "p1", "Internal/a.jpg"), "aa");
}

TEST(PhoneMtp, DeviceIdsSurvivePlugsAndNeverUseBusNumbers) {
  // With a serial number the port is ignored, so the id stays the same on another port.
  EXPECT_EQ(mtp_device_id("18d1", "4ee1", "0A1B2C", "pci-0000:00:14.0-usb-0:2"), "mtp:18d1:4ee1:0A1B2C");
  // Without a serial number the port takes its place. It contains colons itself, so an id cannot
  // simply be split at each colon.
  EXPECT_EQ(mtp_device_id("18d1", "4ee1", "", "pci-0000:00:14.0-usb-0:2"),
            "mtp:18d1:4ee1:port-pci-0000:00:14.0-usb-0:2");
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, whose bytes are EF BF BD, so the id is
  // always valid text here.
  EXPECT_EQ(mtp_device_id("18d1", "4ee1", "\xff", ""), "mtp:18d1:4ee1:\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kolvanet
