/*
 * Checks the thumbnail work around a phone scan, where two kinds of job compete for one slow
 * device. After a scan, a background worker goes through the phone's files and sends progress,
 * while get_thumbnail answers from the cache or queues a job in the pool that later sends
 * "thumbnail:ready". The tests delay, block or unplug the fake phone and read the order of the
 * events in the sink. PhoneThumbnails installs the scanning parts before each test and waits for
 * the pool and the background jobs after it, as both use the harness's application.
 */
#include "phone/phone_thumbnails.h"

#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <future>
#include <thread>

#include "base/background.h"
#include "command_harness.h"
#include "fake_phone_fixture.h"
#include "media_fixtures.h"
#include "phone/phone_scan.h"
#include "platform/base64.h"
#include "platform/image_codec.h"
#include "thumbnail/thumbnail_pool.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::CommandHarness;
using test::ScopedFakePhones;
using test::wait_until;

std::string small_jpeg() {
  Image img(64, 48, 3);
  // The cast wraps modulo 256, for example 37 * 7 = 259 becomes 3, which gives a varied picture
  // that can be really encoded and decoded.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 7);
  return encode_jpeg(img).value();
}


// The events whose names start with a prefix, as "name payload".
std::vector<std::string> events_of(const test::RecordingSink& sink, const std::string& prefix) {
  std::vector<std::string> out;
  // Reads the sink without emptying it, so a wait can call this again and again while jobs are
  // still adding events.
  for (const auto& [n, p] : sink.events())
    if (n.rfind(prefix, 0) == 0) out.push_back(n + " " + p);
  return out;
}

// The thumbnail events and the worker's progress events ("phone-scan:thumb-progress" whose total is n),
// in order.
std::vector<std::string> worker_and_thumbnails(const test::RecordingSink& sink, uint64_t n) {
  std::vector<std::string> out;
  // The key and its colon are part of the ending, so 8 does not match a total of 18. Progress with
  // another total is left out, which separates the video count from other progress.
  const std::string total = ",\"total\":" + std::to_string(n) + "}";
  for (const auto& [name, p] : sink.events()) {
    if (name.rfind("thumbnail:", 0) == 0) out.push_back(name);
    else if (name == "phone-scan:thumb-progress" && p.size() > total.size() && p.ends_with(total)) out.push_back(p);
  }
  return out;
}

class PhoneThumbnails : public ::testing::Test {
 protected:
  void SetUp() override { install_phone_scanning(h.app); }
  // Runs before the members are destroyed, so no job is left using the database, the sink or the
  // phones.
  void TearDown() override {
    pool.wait_idle();
    wait_for_background_jobs(20s);
  }
  // A value is a thumbnail that was already there. Without one, the result may come later as an
  // event, or not at all.
  std::optional<std::string> request(const std::string& path) {
    return get_thumbnail(h.app, *h.core->state.get<ThumbnailManager>(), *h.db, path, &pool);
  }
  // The order matters: fakes is built from h.app, and destruction runs backwards, so the pool goes
  // first and the harness last.
  CommandHarness h;
  ScopedFakePhones fakes{h.app};
  // Two workers are the least that can show one held by a phone and the other free for local
  // files.
  ThumbnailPool pool{2};
};

FakePhone slow_phone(size_t videos, std::chrono::milliseconds delay, std::vector<FakePhoneNode> more = {}) {
  FakePhoneNode dcim = fake_folder("DCIM");
  // The content cannot be decoded, so these files cost the worker a read and a progress step but
  // give no thumbnail.
  for (size_t i = 1; i <= videos; ++i) dcim.children.push_back(fake_file("v" + std::to_string(i) + ".mp4", "not a video"));
  for (auto& m : more) dcim.children.push_back(std::move(m));
  FakePhone p{PhoneDevice{"fake:X1", "X1"}, {fake_storage("Internal storage", {dcim})}, {}};
  // The delay applies to reads, which keeps the worker busy long enough for a test to step in.
  p.faults.read_delay = delay;
  return p;
}

TEST(PhoneVideoPath, TheEndOfThePathAnyCase) {
  // The ending needs its dot, so "mp4" alone is no video, while ".mov" without a stem is. In
  // "a.mp4.jpg" only the last extension counts.
  struct Case {
    const char* path;
    bool video;
  } cases[] = {
      {"/Internal/DCIM/clip.MP4", true}, {"/Internal/x.webm", true}, {"/Internal/.mov", true},
      {"/Internal/a.mp4.jpg", false},    {"/Internal/mp4", false},   {"/Internal/scan.tiff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_phone_video_path(c.path), c.video) << c.path;
}

TEST_F(PhoneThumbnails, InteractiveRequestOvertakesTheWorker) {
  fakes.backend->add(slow_phone(8, 150ms, {fake_file("pic.jpg", small_jpeg())}));
  scan_phone("fake:X1", "X1", *h.db, h.app);
  ASSERT_TRUE(wait_until([&] { return worker_and_thumbnails(*h.sink, 8).size() >= 1; }));
  // Counted again after the wait, as more progress may have arrived. The limit below is relative
  // to it: with 1 event before, "thumbnail:ready" may stand at index 3 at the latest.
  const size_t before = worker_and_thumbnails(*h.sink, 8).size();
  EXPECT_EQ(request("Internal storage/DCIM/pic.jpg"), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return !events_of(*h.sink, "thumbnail:ready").empty(); }));
  wait_for_background_jobs(20s);
  auto seen = worker_and_thumbnails(*h.sink, 8);
  auto ready = std::find(seen.begin(), seen.end(), "thumbnail:ready");
  ASSERT_NE(ready, seen.end());
  // The worker finishes at most the file it holds (and one it had started) before the request.
  EXPECT_LE(size_t(ready - seen.begin()), before + 2);
  // Being overtaken costs the worker nothing: all eight videos are counted. With the one ready
  // event that makes nine entries; pic.jpg is not part of the video total.
  EXPECT_EQ(seen.back(), "{\"current\":8,\"total\":8}");
  EXPECT_EQ(seen.size(), 9u);
}

TEST_F(PhoneThumbnails, UnpluggedPhoneJobIsSilentWhileTheWorkerCountsOn) {
  fakes.backend->add(slow_phone(5, 100ms));
  scan_phone("fake:X1", "X1", *h.db, h.app);
  ASSERT_TRUE(wait_until([&] { return worker_and_thumbnails(*h.sink, 5).size() >= 1; }));
  fakes.backend->unplug("fake:X1");
  // v5.mp4 is last in the folder, and the phone is gone before the request. It gets no answer now
  // and no event later.
  EXPECT_EQ(request("Internal storage/DCIM/v5.mp4"), std::nullopt);
  pool.wait_idle();
  ASSERT_TRUE(wait_for_background_jobs(20s));
  auto seen = worker_and_thumbnails(*h.sink, 5);
  std::vector<std::string> expected;
  for (int i = 1; i <= 5; ++i) expected.push_back("{\"current\":" + std::to_string(i) + ",\"total\":5}");
  // An exact match: the worker still counts to 5 with the phone gone, and a "thumbnail:" event of
  // any kind would break the equality.
  EXPECT_EQ(seen, expected);
  // The mark was cleared: a later request may try again.
  EXPECT_TRUE(mark_thumbnail_in_flight(h.app, "Internal storage/DCIM/v5.mp4"));
  // The check above set the mark itself, so it is taken back here.
  clear_thumbnail_in_flight(h.app, "Internal storage/DCIM/v5.mp4");
}

TEST_F(PhoneThumbnails, SlowPhoneJobsLeaveThePoolToLocalFiles) {
  // Phone reads wait until the local file's thumbnail is out: a phone job holds one worker, never both.
  std::promise<void> open;
  // A shared future, because several reads wait on it and one set_value has to release them all.
  std::shared_future<void> opened = open.get_future().share();
  FakePhone phone = slow_phone(0, 0ms, {fake_file("p1.jpg", small_jpeg()), fake_file("p2.jpg", small_jpeg()),
                                        fake_file("p3.jpg", small_jpeg()), fake_file("notes.txt", "text")});
  // The future is captured by value, so each copy of the phone keeps the same gate.
  phone.faults.before_read = [opened] { opened.wait(); };
  fakes.backend->add(std::move(phone));
  const auto local = (h.dir / "local.jpg").string();
  std::ofstream(local, std::ios::binary) << small_jpeg();
  // The rows are written by hand instead of by a scan, so no background worker starts and only the
  // requests below create jobs.
  h.sql("INSERT INTO files (file_path, file_name, file_size, file_type, source, device_id) VALUES "
        "('Internal storage/DCIM/p1.jpg', 'p1.jpg', 1, 'image', '手机-X1', 'fake:X1'), "
        "('Internal storage/DCIM/p2.jpg', 'p2.jpg', 1, 'image', '手机-X1', 'fake:X1'), "
        "('Internal storage/DCIM/p3.jpg', 'p3.jpg', 1, 'image', '手机-X1', 'fake:X1'), "
        "('Internal storage/DCIM/notes.txt', 'notes.txt', 1, 'document', '手机-X1', 'fake:X1'), "
        "('" + local + "', 'local.jpg', 1, 'image', 'C盘', '')");
  // The phone's files are asked for first. If their jobs could take both workers, both would wait
  // at the gate and the local file's job would never start.
  for (auto p : {"p1.jpg", "p2.jpg", "p3.jpg", "notes.txt"}) request(std::string("Internal storage/DCIM/") + p);
  request(local);
  const bool local_first = wait_until([&] { return !events_of(*h.sink, "thumbnail:ready").empty(); }, 60s);
  // The gate is opened before the ASSERT can leave the test, so the waiting phone jobs can end
  // whatever the outcome.
  open.set_value();
  ASSERT_TRUE(local_first);
  pool.wait_idle();
  std::vector<std::string> ready;
  for (const auto& [n, p] : h.sink->events())
    if (n == "thumbnail:ready") ready.push_back(nlohmann::json::parse(p)["file_path"].get<std::string>());
  ASSERT_EQ(ready.size(), 4u);  // the text file is never fetched
  EXPECT_EQ(ready[0], local);
  // Once the gate is open, the phone's first request is served first.
  EXPECT_EQ(ready[1], "Internal storage/DCIM/p1.jpg");
}

// A phone folder of real pictures and videos, made with ImageMagick, exiftool and ffmpeg.
TEST_F(PhoneThumbnails, RealMediaFillTheCatalogue) {
  if (!test::have_tool("convert") || !test::have_tool("exiftool") || !test::have_tool("ffmpeg"))
    GTEST_SKIP() << "needs ImageMagick, exiftool and ffmpeg";
  test::TempDir phones;
  // The folders stand for phone, storage and phone folder, in that order; the phone is then known
  // as "fake:Pixel".
  const auto dcim = phones.path() / "Pixel" / "Internal storage" / "DCIM";
  std::filesystem::create_directories(dcim);
  const auto q = [](const std::filesystem::path& p) { return test::quoted(p); };
  ASSERT_TRUE(test::run("convert -size 1600x1200 gradient:red-blue " + q(dcim / "a.jpg")));
  ASSERT_TRUE(test::run("convert -size 160x120 xc:green " + q(phones.path() / "t.jpg")));
  // Stores a small green picture inside the large gradient one, so the preview can be told from a
  // scaled-down copy.
  ASSERT_TRUE(test::run("exiftool -q -overwrite_original -DateTimeOriginal='2021:06:15 08:30:00' -Model=TestCam "
                        "'-ThumbnailImage<=" + (phones.path() / "t.jpg").string() + "' " + q(dcim / "a.jpg")));
  ASSERT_TRUE(test::run("convert -size 640x480 xc:orange " + q(dcim / "b.png")));
  // faststart moves the index of the MP4 to the front, so the creation time can be found near the
  // start of the file.
  ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i testsrc=d=2:s=320x240:r=10 -c:v mpeg4 -movflags +faststart "
                        "-metadata creation_time=2022-03-04T05:06:07Z " + q(dcim / "c.mp4")));
  // Removed before the backend is created, so the folder of phones holds nothing but Pixel.
  std::filesystem::remove(phones.path() / "t.jpg");
  set_phone_backend(h.app, std::make_shared<FakePhoneBackend>(phones.path()));

  scan_phone("fake:Pixel", "Pixel", *h.db, h.app);
  ASSERT_TRUE(wait_for_background_jobs(20s));
  EXPECT_EQ(events_of(*h.sink, "phone-scan:done").back(), "phone-scan:done {\"count\":3,\"source_name\":\"手机-Pixel\"}");
  auto taken = [&](const std::string& name) {
    return h.db->conn()->query_text(
        "SELECT taken_at FROM exif_data JOIN files ON files.id = file_id WHERE file_name = ?1", name);
  };
  // The date part of an EXIF time is written with colons and is stored with dashes. The video's
  // UTC time below is stored without a shift to local time.
  EXPECT_EQ(taken("a.jpg"), "2021-06-15 08:30:00");
  EXPECT_EQ(taken("c.mp4"), "2022-03-04 05:06:07");
  // The model is stored as a JSON string, so the quotes are part of the value.
  EXPECT_EQ(h.db->conn()->query_text("SELECT camera_model FROM exif_data"), "\"TestCam\"");

  // The embedded preview is the thumbnail as it stands.
  const auto manager = h.core->state.get<ThumbnailManager>();
  // No request has been made yet, so this thumbnail was put into the cache by the scan and its
  // background jobs.
  auto cached = cached_thumbnail(*manager, "Internal storage/DCIM/a.jpg");
  ASSERT_TRUE(cached);
  // Compared byte for byte: decoding and encoding the preview again would change it.
  EXPECT_EQ(test::read_file(*cached), test::output_of("exiftool -b -ThumbnailImage " + q(dcim / "a.jpg")));

  // Every file's thumbnail: from the cache at once, or through "thumbnail:ready".
  h.sink->clear();
  size_t answered = 0;
  for (auto name : {"a.jpg", "b.png", "c.mp4"})
    if (request(std::string("Internal storage/DCIM/") + name)) ++answered;
  // Results that were not cached arrive as events, so the pool has to finish before they are
  // counted. With one event expected, the other two files must have been answered at once.
  pool.wait_idle();
  EXPECT_EQ(answered + events_of(*h.sink, "thumbnail:ready").size(), 3u);
  EXPECT_EQ(events_of(*h.sink, "thumbnail:ready").size(), 1u);  // b.png, decoded on request
}

}  // namespace
}  // namespace kolvanet
