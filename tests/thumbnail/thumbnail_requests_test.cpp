/*
 * Follows a thumbnail request from get_thumbnail to the event that answers it. A cached thumbnail
 * is returned at once; otherwise a catalogued path is marked in flight, a pool job is queued and
 * the caller gets nothing, and the job later fills the cache and reports through the sink. Tests
 * hold the pool with block_pool to make requests overlap, and wait for it to be idle before they
 * read the sink, since an earlier read would race with the job. The rest covers whole pictures as
 * base64, the registered commands and the lifetime of the application's own pool.
 */
#include "thumbnail/thumbnail_requests.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/background.h"
#include "commands/dispatcher.h"
#include "thumbnail/thumbnail_state.h"
#include "db/database.h"
#include "media_fixtures.h"
#include "platform/image_codec.h"
#include "thumbnail/thumbnail_pool.h"
#include "wait_until.h"

namespace kolvanet {
namespace {

using test::RecordingSink;

// Decoded data is never longer than its base64 text, so a buffer of the text's size is enough and
// is then cut to the real length. Bad input gives a marker string instead of stopping, so the
// caller's own comparison fails and shows it.
std::string decode_base64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<bad base64>";
  out.resize(len);
  return out;
}

// Member order matters, because destruction runs backwards. `gate` goes first, and destroying an
// unset promise wakes its waiters, so a test that ends early does not leave the pool's thread
// blocked. `pool` goes next, before the manager, application and database that its jobs use.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::open(dir / "data");
    core->events = sink;
    app = AppHandle(core);
  }

  // Enters a path in the files table, without which get_thumbnail and get_image_base64 give
  // nothing for it. Each row says 'image', also for the .mp4 paths, which must still be answered
  // as videos. An empty device_id stands for a file that is not on a phone.
  void catalogue(const std::string& path, const std::string& source = "D盘", const char* device_id = "") {
    auto w = db->write_lock();
    w->execute(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source, device_id) VALUES (?1, 'n', 1, "
        "'image', ?2, ?3)",
        path, source, std::string(device_id));
  }
  // Holds the pool's only thread until released, so requests stay queued.
  void block_pool() {
    // A promise hands out its future once, so a test can call this only once; a second call would
    // throw. The future is shared to make the lambda copyable.
    pool.submit([gate = gate.get_future().share()] { gate.wait(); });
  }
  // Waits until the queued jobs are done, so their events are in the sink when this returns. Like
  // block_pool, it works once per test.
  void release_pool() {
    gate.set_value();
    pool.wait_idle();
  }
  // Writes a small JPEG that really decodes, but does not catalogue it; the caller decides whether
  // to.
  std::string picture(const std::string& name) {
    const auto p = dir / "pics" / name;
    Image img(64, 48, 3);
    std::fill(img.pixels.begin(), img.pixels.end(), 128);
    test::write_file(p, *encode_jpeg(img));
    return p.string();
  }

  test::TempDir dir;
  std::unique_ptr<Database> db;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  AppHandle app;
  ThumbnailManager manager{dir / "thumbs"};
  ThumbnailPool pool{1};
  std::promise<void> gate;
};

TEST_F(RequestsTest, QueuedOnceThenReadyThenCached) {
  const std::string path = picture("a.jpg");
  catalogue(path);
  block_pool();
  EXPECT_FALSE(get_thumbnail(app, manager, *db, path, &pool));
  // The pool is held, so the first job cannot have finished and the path is surely still in
  // flight.
  EXPECT_FALSE(get_thumbnail(app, manager, *db, path, &pool));  // already queued: nothing more
  release_pool();
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "thumbnail:ready");
  const auto payload = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(events[0].second.rfind("{\"file_path\":", 0), 0u);  // field order
  EXPECT_EQ(payload["file_path"], path);
  const std::string jpeg = decode_base64(payload["base64"]);
  // FF D8 are the two bytes that open each JPEG.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // Now cached: answered at once, with the same bytes, and no job.
  auto cached = get_thumbnail(app, manager, *db, path, &pool);
  ASSERT_TRUE(cached);
  EXPECT_EQ(decode_base64(*cached), jpeg);
  pool.wait_idle();
  EXPECT_TRUE(sink->take().empty());
}

TEST_F(RequestsTest, DuplicateAnalysisDropsTheJob) {
  const std::string path = picture("b.jpg");
  catalogue(path);
  // A higher layer's work, as the duplicate finder registers it.
  std::atomic<bool> analysis{true};
  // The callback refers to a local variable, so the test must let the pool go idle before it
  // returns.
  app.shared<ThumbnailState>().pause_jobs.add([&analysis] { return analysis.load(); });
  EXPECT_FALSE(get_thumbnail(app, manager, *db, path, &pool));
  pool.wait_idle();
  // A paused job is dropped silently: neither a ready nor an unavailable event, and no cache file.
  EXPECT_TRUE(sink->take().empty());
  EXPECT_FALSE(cached_thumbnail(manager, path));
  // The path has left the in-flight set: a later request queues it again.
  analysis = false;
  EXPECT_FALSE(get_thumbnail(app, manager, *db, path, &pool));
  pool.wait_idle();
  EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(RequestsTest, FailingVideoGivesOneUnavailable) {
  // The upper-case extension must be recognised as a video too.
  const auto video = dir / "v" / "broken.MP4";
  test::write_file(video, std::string(2048, 'x'));
  catalogue(video.string());
  // A catalogued video replaced by a FIFO: opening it must not wait for a writer that never comes.
  const auto fifo = dir / "v" / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  catalogue(fifo.string());
  const auto bad_picture = dir / "v" / "broken.png";
  test::write_file(bad_picture, "not a png");
  catalogue(bad_picture.string());
  // With the pool held, the three rounds overlap: nine requests leave three jobs, one per path.
  // The single pool thread runs them in request order, which the event checks below rely on.
  block_pool();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(get_thumbnail(app, manager, *db, video.string(), &pool));
    EXPECT_FALSE(get_thumbnail(app, manager, *db, fifo.string(), &pool));
    EXPECT_FALSE(get_thumbnail(app, manager, *db, bad_picture.string(), &pool));
  }
  release_pool();
  auto events = sink->take();
  ASSERT_EQ(events.size(), 2u);  // the picture that cannot be decoded sends nothing
  EXPECT_EQ(events[0].first, "thumbnail:unavailable");
  EXPECT_EQ(events[0].second, to_json(ThumbnailUnavailable{video.string()}));
  EXPECT_EQ(events[1].first, "thumbnail:unavailable");
  EXPECT_EQ(events[1].second, to_json(ThumbnailUnavailable{fifo.string()}));
}

TEST_F(RequestsTest, OnlyCataloguedPathsAreActedOn) {
  const std::string outside = picture("outside.jpg");
  EXPECT_FALSE(get_thumbnail(app, manager, *db, outside, &pool));
  EXPECT_FALSE(get_thumbnail(app, manager, *db, "/nowhere/x.jpg", &pool));
  EXPECT_FALSE(get_thumbnail(app, manager, *db, "百度网盘/x.jpg", &pool));
  pool.wait_idle();
  EXPECT_TRUE(sink->take().empty());
  EXPECT_FALSE(cached_thumbnail(manager, outside));
  // A true result means the path was not in the set, so the refused request left no mark behind.
  // The mark made by this check is cleared again.
  EXPECT_TRUE(mark_thumbnail_in_flight(app, outside));
  clear_thumbnail_in_flight(app, outside);
  EXPECT_FALSE(get_image_base64(*db, outside));
}

TEST_F(RequestsTest, PhoneFilesGoToThePhoneRunner) {
  catalogue("手机-Mi 11/DCIM/a.jpg", "手机-Mi 11", "dev-1");
  std::vector<PhoneThumbnailJob> seen;
  // The runner is called inside get_thumbnail, so `seen` needs no lock. The function it returns
  // does the later work and has to clear the in-flight mark itself; it copies the path because
  // `job` is only a reference for the length of the call.
  set_phone_thumbnail_runner(app, [&](const PhoneThumbnailJob& job) -> std::function<void()> {
    seen.push_back(job);  // taken on the requesting thread, in request order
    return [&, path = job.file_path] { clear_thumbnail_in_flight(app, path); };
  });
  EXPECT_FALSE(get_thumbnail(app, manager, *db, "手机-Mi 11/DCIM/a.jpg", &pool));
  pool.wait_idle();
  // The runner refers to this test's locals, so it is taken out before they go.
  set_phone_thumbnail_runner(app, nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].device_id, "dev-1");
  EXPECT_EQ(seen[0].manager.cache_dir, manager.cache_dir);
  // Succeeds only if the returned function has run and cleared the mark.
  EXPECT_TRUE(mark_thumbnail_in_flight(app, "手机-Mi 11/DCIM/a.jpg"));
  clear_thumbnail_in_flight(app, "手机-Mi 11/DCIM/a.jpg");
}

TEST_F(RequestsTest, ImageBase64) {
  if (!test::have_tool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  const auto tif = dir / "p" / "scan.TIF";
  const auto png = dir / "p" / "a.png";
  std::filesystem::create_directories(tif.parent_path());
  ASSERT_TRUE(test::run("convert -size 40x30 xc:'rgba(200,10,10,0.5)' " + test::quoted(tif)));
  ASSERT_TRUE(test::run("convert -size 40x30 xc:red " + test::quoted(png)));
  const auto broken_tif = dir / "p" / "broken.tiff";
  test::write_file(broken_tif, "II*\0 broken");
  for (const auto& p : {tif, png, broken_tif}) catalogue(p.string());
  // Catalogued but not on disk: being in the catalogue is not enough to get an answer.
  catalogue((dir / "p" / "missing.png").string());

  // value_or turns a missing answer into empty text, so the check on the next line fails instead
  // of an empty optional being read.
  const std::string jpeg = decode_base64(get_image_base64(*db, tif.string()).value_or(""));
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  auto back = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 40);  // not scaled
  // A PNG is passed on byte for byte, and so is the TIFF that cannot be decoded; only the readable
  // TIFF is turned into a JPEG.
  EXPECT_EQ(decode_base64(get_image_base64(*db, png.string()).value_or("")), test::read_file(png));
  EXPECT_EQ(decode_base64(get_image_base64(*db, broken_tif.string()).value_or("")), test::read_file(broken_tif));
  EXPECT_FALSE(get_image_base64(*db, (dir / "p" / "missing.png").string()));
}

// The page cannot decode HEIF: it gets a JPEG of the whole picture, its longer side capped.
TEST_F(RequestsTest, ImageBase64OfHeifIsAJpeg) {
  if (!test::have_tool("convert") || !test::have_tool("heif-enc")) GTEST_SKIP() << "ImageMagick or heif-enc missing";
  const auto p = dir / "h";
  std::filesystem::create_directories(p);
  struct Case {
    const char* name;
    int width, height, want_width, want_height;
  } cases[] = {{"small.HEIC", 64, 48, 64, 48}, {"wide.heif", 5000, 64, int(kMaxPreviewEdge), 52}};
  for (const auto& c : cases) {
    const auto png = p / (std::string(c.name) + ".png"), heif = p / c.name;
    ASSERT_TRUE(test::run("convert -size " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                          " gradient:red-blue " + test::quoted(png) + " && heif-enc -q 80 -o " + test::quoted(heif) +
                          " " + test::quoted(png) + " >/dev/null"));
    catalogue(heif.string());
    const std::string jpeg = decode_base64(get_image_base64(*db, heif.string()).value_or(""));
    auto back = decode_image(ImageFormat::Jpeg, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->width, c.want_width) << c.name;
    EXPECT_EQ(back->height, c.want_height) << c.name;
  }
}

// Marking succeeds only for a path not yet in the set, which is how repeated requests are held to
// one job. Clearing a path that was never marked does nothing.
TEST_F(RequestsTest, InFlightSet) {
  clear_thumbnail_in_flight(app, "/never/marked");
  EXPECT_TRUE(mark_thumbnail_in_flight(app, "/x"));
  EXPECT_FALSE(mark_thumbnail_in_flight(app, "/x"));
  clear_thumbnail_in_flight(app, "/x");
  EXPECT_TRUE(mark_thumbnail_in_flight(app, "/x"));
  clear_thumbnail_in_flight(app, "/x");
}

TEST_F(RequestsTest, CommandsAreRegistered) {
  // The commands take the database and the manager from the application's state. The move leaves
  // the fixture's `db` null, so nothing after this line may use it.
  core->state.put<Database>(std::shared_ptr<Database>(std::move(db)));
  core->state.put<ThumbnailManager>(std::make_shared<ThumbnailManager>(manager));
  Dispatcher d(command_table(), app);
  for (const char* name : {"get_thumbnail", "get_image_base64"}) {
    std::string reply;
    bool ok = false;
    // The callback writes to locals that are read straight afterwards, so this relies on
    // invoke_inline finishing the call before it returns.
    ASSERT_TRUE(d.invoke_inline(name, CallArgs::parse(R"({"filePath":"/not/catalogued.jpg"})"),
                                [&](bool o, std::string json) { ok = o, reply = std::move(json); }));
    EXPECT_TRUE(ok) << name << reply;
    // A path outside the catalogue is no error: the command succeeds with a JSON null.
    EXPECT_EQ(reply, "null");
    // `ok` is still true from the call above, so the check below also fails if the callback is not
    // run.
    d.invoke_inline(name, CallArgs::parse("{}"), [&](bool o, std::string json) { ok = o, reply = std::move(json); });
    EXPECT_FALSE(ok);
    EXPECT_NE(reply.find("missing required key filePath"), std::string::npos) << reply;
  }
}

// The application's pool lives in its thumbnail state. A queued job holds the application only
// weakly, so the two never keep each other; and the pool stops with the application even when its
// last handle goes with a job on one of the pool's own threads (which cannot wait for itself).
TEST_F(RequestsTest, ApplicationPoolEndsWithItsApplication) {
  const std::string path = picture("p.jpg");
  catalogue(path);
  build_thumbnail_pool(app);
  // Held weakly so that the test does not keep the pool alive itself. This local hides the
  // fixture's `pool`, which plays no part here.
  const std::weak_ptr<ThumbnailPool> pool = thumbnail_pool(app);
  ASSERT_TRUE(pool.lock());
  build_thumbnail_pool(app);  // a second call keeps the first
  EXPECT_EQ(thumbnail_pool(app), pool.lock());

  // Every pool thread held: the request stays queued and does not hold the application.
  std::promise<void> open;
  const auto opened = open.get_future().share();
  std::atomic<size_t> held{0};
  const size_t threads = pool.lock()->thread_count();
  // Each job blocks its thread, so once `held` equals the thread count no thread is left to start
  // the request below.
  for (size_t i = 0; i < threads; ++i) pool.lock()->submit([opened, &held] { ++held, opened.wait(); });
  ASSERT_TRUE(test::wait_until([&] { return held == threads; }));
  // No pool is passed, so the request goes to the application's own.
  EXPECT_FALSE(get_thumbnail(app, manager, *db, path));
  EXPECT_EQ(core.use_count(), 2);  // `core` and `app`: nothing queued holds it
  open.set_value();
  // The application still exists here, so the waiting job can reach it through its weak reference
  // and finish.
  ASSERT_TRUE(test::wait_until([&] { return cached_thumbnail(manager, path).has_value(); }));

  // The last handle goes on a pool thread.
  std::promise<void> last;
  // This job owns a copy of the handle and waits. Once the two resets below have run, that copy is
  // the last one, and it is destroyed on the pool's own thread after the gate opens.
  pool.lock()->submit([keep = app, gate = last.get_future().share()] { gate.wait(); });
  app = AppHandle();
  core.reset();
  // The blocked job still keeps the application, and with it the pool.
  EXPECT_FALSE(pool.expired());
  last.set_value();
  ASSERT_TRUE(test::wait_until([&] { return pool.expired(); }));
  // Lets any background work end before the test does.
  EXPECT_TRUE(wait_for_background_jobs(std::chrono::seconds(300)));
}

TEST(ThumbnailPoolSize, IsProcessorsMinusTwoAtLeastTwo) {
  const size_t n = std::stoul(test::output_of("nproc"));  // processors available to this process
  // With 8 processors this expects 6 threads, with 4 or fewer 2. The comparison comes before the
  // subtraction because n is unsigned: for n = 1, n - 2 would wrap to a huge number.
  EXPECT_EQ(thumbnail_thread_count(), n > 4 ? n - 2 : 2);
}

}  // namespace
}  // namespace kolvanet
