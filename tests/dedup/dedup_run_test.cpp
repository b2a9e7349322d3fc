// The analysis run over fake layers: its events in order, cancelling between layers, failing and
// breaking layers, the purge of the application's own files, and the result store's pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/background.h"
#include "db/name_index.h"
#include "dedup/dedup_run.h"
#include "dedup/dedup_shared.h"
#include "dedup_fixture.h"
#include "platform/data_dir_testing.h"

namespace kolvanet {
namespace {

using test::DedupFixture;

// Layers here are plain functions that take a DedupLayerContext and return groups. Each run test
// hands dedup_worker a list of layer names with such functions on the test's own thread, then
// checks the events in the recording sink, the pages in the result store and the collected error
// reports. Those tests set the running flag themselves first, so finding it false afterwards shows
// that the worker cleared it. The pool, the purge and the store's paging are also tested directly,
// without a run.
DuplicateFile member(int64_t id, uint64_t size, bool best) {
  DuplicateFile f;
  f.file_id = id;
  f.file_path = "/f/" + std::to_string(id);
  f.file_name = std::to_string(id);
  f.file_size = size;
  f.is_best = best;
  f.quality_score = best ? 0.9 : 0.5;
  f.match_confidence = 1.0;
  return f;
}

// The total counts every member, the best one included: sizes 100, 300 and 200 give 600. Without a
// best member best_file_id keeps its default; with several, the last one wins.
DedupGroup group(const std::string& id, std::vector<DuplicateFile> files) {
  DedupGroup g;
  g.group_id = id;
  g.files = std::move(files);
  for (const auto& f : g.files) {
    g.total_size_bytes += f.file_size;
    if (f.is_best) g.best_file_id = f.file_id;
  }
  return g;
}

// Reports progress with a layer name and elapsed time of its own, which the run must replace.
std::vector<DedupGroup> two_groups(DedupLayerContext& ctx) {
  ctx.progress({"x", "scan", 1, 2, "扫描 1/2", 99});
  // The members are out of order on purpose and the second group has no best one, so the run has
  // to sort them itself and count one best file across two groups.
  return {group("t_1", {member(1, 100, false), member(2, 300, false), member(3, 200, true)}),
          group("t_2", {member(4, 50, false), member(5, 50, false)})};
}
std::vector<DedupGroup> nothing(DedupLayerContext&) { return {}; }
std::vector<DedupGroup> one_group(DedupLayerContext&) { return {group("o_1", {member(7, 1, true), member(8, 1, false)})}; }
// Notes are collected while the layer runs, and the throw then ends it. DedupLayerFailure costs
// the run only this layer, unlike the std::logic_error in breaks.
std::vector<DedupGroup> fails(DedupLayerContext& ctx) {
  ctx.issues.note("[dedup] document FAIL: a.pdf");
  ctx.issues.note("[dedup] document FAIL: b.pdf");
  throw DedupLayerFailure("no such table: files");
}
std::vector<DedupGroup> breaks(DedupLayerContext&) { throw std::logic_error("bad input"); }

// The layer is added only when the payload is an object that has one. The payload of
// dedup:all-done is null and that of dedup:error is a string, so those events appear by name
// alone.
std::vector<std::string> names(const test::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : sink.events()) {
    auto j = nlohmann::json::parse(payload);
    out.push_back(name + (j.is_object() && j.contains("layer") ? " " + j["layer"].get<std::string>() : ""));
  }
  return out;
}

// A layer's pool hands out every file at once: a slow file holds its own thread, while the others go on
// past the progress steps; progress is told on the calling thread, and the results come in file order.
TEST(DedupPool, SlowFileHoldsOnlyItsThread) {
  constexpr size_t kCount = 40, kChunk = 4;
  std::mutex mutex;
  std::condition_variable others_done;
  size_t ended = 0;
  size_t seen_by_slow = 0;
  std::vector<size_t> progress;
  const auto caller = std::this_thread::get_id();
  bool progress_elsewhere = false;
  // With two threads, file 0 blocks one and the other must work through the remaining 39 files. A
  // pool that waited for each chunk of 4 before handing out more would leave file 0 waiting for
  // files not yet started.
  DedupPool pool(2);
  const auto results = pool.collect(
      kCount, kChunk,
      [&](size_t i) -> std::optional<size_t> {
        // The lock guards the count of ended files. It must be a unique_lock because wait_for
        // releases it while file 0 sleeps, which lets the other files count themselves.
        std::unique_lock lock(mutex);
        if (i == 0) {
          // A gate: file 0 ends once every other file has (the wait's limit only keeps a failing
          // pool from hanging the suite).
          others_done.wait_for(lock, std::chrono::seconds(60), [&] { return ended == kCount - 1; });
          // After a timeout this is below 39, so the check further down fails rather than the test
          // hanging.
          seen_by_slow = ended;
        } else if (++ended == kCount - 1) {
          // If this comes before file 0 starts to wait, nothing is lost, since wait_for tests its
          // condition before sleeping.
          others_done.notify_all();
        }
        if (i % 3 == 1) return std::nullopt;  // a file that gives no result
        return i;
      },
      [&](size_t done) {
        progress_elsewhere = progress_elsewhere || std::this_thread::get_id() != caller;
        progress.push_back(done);
      });
  EXPECT_EQ(seen_by_slow, kCount - 1);
  EXPECT_FALSE(progress_elsewhere);
  std::vector<size_t> expected;
  for (size_t i = 0; i < kCount; ++i)
    if (i % 3 != 1) expected.push_back(i);
  EXPECT_EQ(results, expected);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Progress counts results, not files handled: 13 of the 40 files give none, so the last report
  // is 27.
  EXPECT_EQ(progress.back(), expected.size());
  // The sorted check alone would accept a repeated final value, so this one rules it out.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), expected.size()), 1) << "the end is told once";
}

// A progress report that throws ends the collection with its error once the workers have stopped.
TEST(DedupPool, FailingProgressReportEndsTheCollection) {
  DedupPool pool(2);
  std::atomic<size_t> calls{0};
  EXPECT_THROW(pool.collect(
                   1000, 10, [&](size_t i) -> std::optional<size_t> { return ++calls, i; },
                   [](size_t) { throw std::runtime_error("progress failed"); }),
               std::runtime_error);
  // The first report is due after a chunk of 10, so at least that many files were handled. There
  // is no upper bound because workers may go further before they stop.
  EXPECT_GE(calls.load(), 10u);
}

TEST(DedupRun, EventsInLayerOrderWithSkippedAndFailingLayers) {
  DedupFixture fx;
  fx.state().results.put("document", {group("old_1", {member(9, 1, true), member(10, 1, false)})});
  fx.state().running = true;
  // A null function marks a layer as skipped. The failing layer stands in the middle so that the
  // layers after it show the run goes on.
  dedup_worker(fx.app, {}, {{"sha256", two_groups}, {"phash", nothing}, {"video", nullptr},
                            {"document", fails}, {"filename", one_group}, {"semantic", nothing}});
  EXPECT_FALSE(fx.state().running);
  // The skipped video layer still gets a complete event, while the failed document layer gets
  // none.
  EXPECT_EQ(names(*fx.sink),
            (std::vector<std::string>{"dedup:progress sha256", "dedup:complete sha256", "dedup:complete phash",
                                      "dedup:complete video", "dedup:complete filename", "dedup:complete semantic",
                                      "dedup:all-done"}));
  const auto events = fx.sink->events();
  auto progress = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(progress["phase"], "scan");
  EXPECT_EQ(progress["message"], "扫描 1/2");
  EXPECT_LT(progress["elapsed_secs"].get<int>(), 99);
  // The bytes are 600 from t_1 plus 100 from t_2. Comparing the whole text also fixes the order of
  // the fields.
  EXPECT_EQ(events[1].second,
            R"({"layer":"sha256","group_count":2,"total_files":5,"total_bytes":700,"total_best":1})");
  EXPECT_EQ(events[2].second, R"({"layer":"phash","group_count":0,"total_files":0,"total_bytes":0,"total_best":0})");
  EXPECT_EQ(events[3].second,
            R"({"layer":"video","group_count":0,"total_files":0,"total_bytes":0,"total_best":0,"skipped":true})");
  EXPECT_EQ(events[6].second, "null");
  // One report for the failed layer and one for its collected file failures.
  EXPECT_EQ(test::reports(), (std::vector<std::string>{"[dedup] document failed: no such table: files",
                                                        "[dedup] document FAIL: a.pdf (and 1 more in this run)"}));

  // Members: the best first, then by size, largest first; equal sizes keep the layer's order.
  auto page = fx.state().results.page("sha256", 0, 30);
  ASSERT_TRUE(page);
  std::vector<int64_t> order;
  for (const auto& g : page->groups)
    for (const auto& f : g.files) order.push_back(f.file_id);
  // File 3 leads because it is the best, although file 2 is larger (300 against 200). Sorting
  // stays within a group, so the groups keep their order.
  EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 1, 4, 5}));
  // The failed layer keeps its earlier result; a skipped one has an empty list.
  EXPECT_EQ(fx.state().results.page("document", 0, 5)->groups.at(0).group_id, "old_1");
  EXPECT_TRUE(fx.state().results.page("video", 0, 5)->groups.empty());
}

TEST(DedupRun, CancelDuringTheSecondLayerLetsItComplete) {
  DedupFixture fx;
  // The sha256 layer completing below shows that the worker clears an old cancel before its first
  // layer.
  cancel_dedup(fx.app);  // set before the run starts: forgotten
  EXPECT_TRUE(fx.state().cancel);
  fx.state().running = true;
  dedup_worker(fx.app, {}, {{"sha256", nothing}, {"phash", [](DedupLayerContext& ctx) {
                                                    ctx.cancel->store(true);  // as cancel_dedup does
                                                    return std::vector<DedupGroup>{
                                                        group("p_1", {member(7, 1, true), member(8, 1, false)})};
                                                  }},
                            {"video", two_groups}, {"document", two_groups}});
  // Layers after the cancel are not announced as skipped either, but dedup:all-done is still sent.
  EXPECT_EQ(names(*fx.sink),
            (std::vector<std::string>{"dedup:complete sha256", "dedup:complete phash", "dedup:all-done"}));
  EXPECT_EQ(fx.state().results.page("phash", 0, 5)->groups.size(), 1u);
  // A layer that never stored a result has no page at all, unlike a skipped layer, whose page is
  // empty.
  EXPECT_FALSE(fx.state().results.page("video", 0, 5));
  EXPECT_FALSE(fx.state().running);
}

// A layer that sees the cancel mid-way stops at once: nothing is stored or announced for it, and no
// later layer runs.
TEST(DedupRun, LayerThatStopsOnCancelEndsTheRunWithoutItsResult) {
  DedupFixture fx;
  fx.state().results.put("phash", {group("old_1", {member(9, 1, true), member(10, 1, false)})});
  fx.state().running = true;
  dedup_worker(fx.app, {}, {{"sha256", nothing}, {"phash", [](DedupLayerContext& ctx) {
                                                    ctx.issues.note("[dedup] phash FAIL: a.jpg");
                                                    ctx.cancel->store(true);
                                                    ctx.stop_if_cancelled();
                                                    // Control must not get here: returning this empty
                                                    // list would replace old_1 and announce phash as
                                                    // complete.
                                                    return std::vector<DedupGroup>{};
                                                  }},
                            {"video", two_groups}});
  EXPECT_EQ(names(*fx.sink), (std::vector<std::string>{"dedup:complete sha256", "dedup:all-done"}));
  EXPECT_EQ(fx.state().results.page("phash", 0, 5)->groups.at(0).group_id, "old_1");
  EXPECT_FALSE(fx.state().results.page("video", 0, 5));
  // Notes made before the cancel are still reported. A single note carries no "and 1 more" ending.
  EXPECT_EQ(test::reports(), (std::vector<std::string>{"[dedup] phash FAIL: a.jpg"}));
  EXPECT_FALSE(fx.state().running);
}

TEST(DedupRun, BrokenLayerEndsTheRunWithAnError) {
  DedupFixture fx;
  fx.state().running = true;
  // An exception other than DedupLayerFailure ends the whole run: video never starts, and
  // dedup:error takes the place of dedup:all-done. The sha256 result stored earlier stays.
  dedup_worker(fx.app, {}, {{"sha256", one_group}, {"phash", breaks}, {"video", one_group}});
  EXPECT_EQ(fx.sink->lines(), (std::vector<std::string>{
                                  "dedup:complete {\"layer\":\"sha256\",\"group_count\":1,\"total_files\":2,"
                                  "\"total_bytes\":2,\"total_best\":1}",
                                  "dedup:error \"bad input\""}));
  EXPECT_FALSE(fx.state().running);
  EXPECT_EQ(fx.state().results.page("sha256", 0, 5)->groups.size(), 1u);
}

TEST(DedupRun, CatalogueThatCannotOpenIsAnnounced) {
  DedupFixture fx;
  test::write_file(fx.dir.path() / "blocked", "a file where the data folder should be");
  // A regular file at this path keeps the data folder from being created. The fixture's own
  // database is already open elsewhere, so the error comes from the worker opening the catalogue
  // anew.
  replace_data_dir_for_testing(fx.dir.path() / "blocked");
  fx.state().running = true;
  dedup_worker(fx.app, {}, {{"sha256", one_group}});
  const auto events = fx.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dedup:error");
  EXPECT_FALSE(fx.state().running);
}

TEST(DedupRun, SecondStartIsRefusedWhileOneRuns) {
  DedupFixture fx;
  fx.state().running = true;
  EXPECT_THROW(
      {
        try {
          start_dedup_analysis(fx.app, std::vector<std::string>{}, {{"sha256", nothing}});
        } catch (const CommandError& e) {
          // EXPECT_THROW checks only the type, so the text is compared here and the exception is
          // thrown on for the outer check.
          EXPECT_STREQ(e.what(), "去重分析正在进行中，请稍候");
          throw;
        }
      },
      CommandError);
  fx.state().running = false;
  start_dedup_analysis(fx.app, std::vector<std::string>{}, {{"sha256", nothing}});
  // The accepted start runs in the background, so the test must wait before it reads the flag and
  // the events, and before the fixture goes away.
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60)));
  EXPECT_FALSE(fx.state().running);
  EXPECT_EQ(names(*fx.sink), (std::vector<std::string>{"dedup:complete sha256", "dedup:all-done"}));
}

TEST(DedupRun, PurgeTakesOnlyRowsInsideTheDataFolderLiterally) {
  test::TempDir top;
  // The name holds both LIKE wildcards. Read as a pattern, "%" would also match the X in
  // my_dataX1, and "_" the X in myXdata%1.
  const auto data = top.path() / "my_data%1";
  test::DedupFixture fx;
  // This has to follow the fixture, whose constructor points the data directory at its own folder.
  replace_data_dir_for_testing(data);
  auto db = Database::open(data);
  name_memory_load(*db);
  auto add = [&](const std::string& path) {
    auto w = db->write_lock();
    w->execute(
        "INSERT INTO files (file_path, file_name, file_size, file_type, source) VALUES (?1, 'n', 20000, 'image', "
        "'C盘')",
        path);
  };
  const std::string base = top.path().string();
  add(base + "/my_data%1/thumbnails/a.jpg");  // inside: removed
  add(base + "/MY_DATA%1/x.jpg");             // another folder: paths differ in case
  add(base + "/my_dataX1/b.jpg");             // "_" is no wildcard
  add(base + "/my_data%12/c.jpg");            // the sibling "…data2"
  add(base + "/my_data%1");                   // the folder itself is not inside it
  add(base + "/myXdata%1/d.jpg");
  // The closing slash keeps out the folder's own path and my_data%12, which both begin with the
  // same text.
  EXPECT_EQ(purge_folder_rows(*db, data.string() + "/"), 1);
  std::vector<std::string> left;
  auto c = db->conn();
  auto st = c->prepare("SELECT file_path FROM files ORDER BY id");
  while (st.step()) left.push_back(st.text(0).substr(base.size()));
  EXPECT_EQ(left, (std::vector<std::string>{"/MY_DATA%1/x.jpg", "/my_dataX1/b.jpg", "/my_data%12/c.jpg", "/my_data%1",
                                            "/myXdata%1/d.jpg"}));
  // The removed rows left the names in memory too.
  auto names = name_memory_search(*c, "", std::nullopt, 100);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->ids.size(), 5u);
}

TEST(DedupRun, RunPurgesBeforeTheFirstLayer) {
  DedupFixture fx;
  fx.add_row((fx.data / "thumbnails" / "x.jpg").string(), 20000);
  // data2 shares its leading text with the data folder but lies beside it, so this row must
  // survive.
  fx.add_row((fx.dir.path() / "data2" / "y.jpg").string(), 20000);
  fx.state().running = true;
  dedup_worker(fx.app, {}, {{"sha256", [](DedupLayerContext& ctx) {
                               auto n = ctx.db.conn()->query_int64("SELECT COUNT(*) FROM files");
                               // The layer uses the progress event to carry its row count out to
                               // the test: 1 of the 2 rows is left when it runs.
                               ctx.progress({"", "count", static_cast<uint64_t>(*n), 0, "", 0});
                               return std::vector<DedupGroup>{};
                             }}});
  auto progress = nlohmann::json::parse(fx.sink->events().at(0).second);
  EXPECT_EQ(progress["current"], 1);
}

TEST(DedupRun, SharedRules) {
  EXPECT_EQ(source_filter_clause(0), "");
  EXPECT_EQ(source_filter_clause(1), " AND source IN (?)");
  EXPECT_EQ(source_filter_clause(2), " AND source IN (?,?)");
  EXPECT_EQ(build_hash_pool().threads(), pool_thread_count());

  DedupResultStore store;
  std::vector<DedupGroup> groups;
  // Group g_1 holds files 0 and 1, g_2 holds 2 and 3, and so on up to g_45.
  for (int i = 0; i < 45; ++i) groups.push_back(group("g_" + std::to_string(i + 1), {member(2 * i, 1, true), member(2 * i + 1, 1, false)}));
  store.put("phash", groups);
  struct Case {
    uint64_t offset, limit;
    size_t count;
    bool more;
  };
  // More is reported when the offset plus the groups returned falls short of 45: 30 + 15 reaches
  // it, while 44 + 0 does not, even though that page is empty. An offset past the end gives an
  // empty page, not a missing one.
  for (const Case& c : {Case{0, 30, 30, true}, Case{30, 30, 15, false}, Case{60, 30, 0, false},
                        Case{0, UINT64_MAX, 45, false}, Case{44, 0, 0, true}}) {
    auto p = store.page("phash", c.offset, c.limit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->groups.size(), c.count) << c.offset;
    EXPECT_EQ(p->has_more, c.more) << c.offset;
  }
  EXPECT_FALSE(store.page("content", 0, 30));
  // Deleted members leave their groups; a group of one is no group.
  store.drop_members({0, 3});
  auto p = store.page("phash", 0, 2);
  EXPECT_EQ(p->groups.at(0).group_id, "g_3");
  EXPECT_EQ(store.page("phash", 0, 100)->groups.size(), 43u);
}

}  // namespace
}  // namespace kolvanet
