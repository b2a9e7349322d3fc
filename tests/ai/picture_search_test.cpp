// Picture search end to end on a temporary catalogue with the colour models: the models come from a
// loopback maker service and file server, the embedding worker embeds generated red and blue JPEGs
// and a video through its cached thumbnail, and the commands find them by description and likeness.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>

#include "ai/ai_load.h"
#include "ai/ann_index.h"
#include "ai/embedding_worker.h"
#include "ai/model_files.h"
#include "ai/picture_search.h"
#include "ai_fixture.h"
#include "db/schema.h"
#include "db/settings.h"
#include "media_fixtures.h"
#include "model_server.h"
#include "thumbnail/thumbnail_cache.h"

namespace kolvanet {
namespace {

using nlohmann::json;

class PictureSearch : public test::AiFixture {
 public:
  PictureSearch() {
    EXPECT_TRUE(test::have_tool("convert"));
    thumbs = dir.path() / "thumbnails";
    photos = dir.path() / "C" / "photos";
    std::filesystem::create_directories(photos);
  }
  // A one-colour JPEG made by ImageMagick.
  void picture(const std::filesystem::path& file, const std::string& colour) {
    ASSERT_TRUE(test::run("convert -size 64x48 'xc:" + colour + "' " + test::quoted(file)));
  }
  int64_t row(const std::string& path, const std::string& type, const std::string& source_type) {
    auto w = db->write_lock();
    w->prepare(
         "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES (?1, ?2, 1, ?3, "
         "'C盘', ?4)")
        .bind_all(path, std::filesystem::path(path).filename().string(), type, source_type)
        .run();
    return w->last_insert_rowid();
  }
  int64_t local_picture(const std::string& name, const std::string& colour) {
    picture(photos / name, colour);
    return row((photos / name).string(), "image", "local");
  }
  void thumbnail(const std::string& path, const std::string& colour) {
    std::filesystem::create_directories(thumbs);
    picture(thumbnail_cache_path(thumbs, path), colour);
  }
  void cloud_thumbnail(const std::string& key, const std::string& colour) {
    std::filesystem::create_directories(cloud_thumbnail_dir(thumbs));
    picture(thumbnail_cache_path(cloud_thumbnail_dir(thumbs), key), colour);
  }
  std::string status(int64_t id) {
    auto c = db->conn();
    return c->query_text("SELECT embedding_status FROM files WHERE id = ?1", id).value_or("NULL");
  }
  json answer(std::string_view name, const json& args) {
    auto r = call(name, args.dump());
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return json::parse(r.json);
  }
  std::vector<std::string> names(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["file_name"]);
    return out;
  }
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::filesystem::path thumbs, photos;
};

TEST_F(PictureSearch, ModelsDownloadThenPicturesAreEmbeddedAndFound) {
  // The maker's service hands out the file server's address of each model file.
  test::FakeService service;
  test::ModelFileServer files;
  for (const char* name : kModelFiles) files.put(name, test::read_file(test::colour_models() / name));
  service.answer_with("/model/download-url", [&](const test::FakeService::Seen& s) {
    return test::FakeService::Answer{200, json{{"url", files.url(s.query.at("name"))}}.dump()};
  });
  settings::put(*db, "service_base_url", service.base());
  settings::put(*db, "request_signing_key", service.key());
  settings::put(*db, "device_id", "dev-1");

  const int64_t red1 = local_picture("red1.jpg", "rgb(255,0,0)");
  const int64_t red2 = local_picture("red2.jpg", "rgb(220,40,20)");
  const int64_t red3 = local_picture("red3.jpg", "rgb(200,10,60)");
  local_picture("blue1.jpg", "rgb(0,0,255)");
  local_picture("blue2.jpg", "rgb(30,20,220)");
  local_picture("blue3.jpg", "rgb(60,0,200)");
  const std::string clip = (dir.path() / "C" / "videos" / "clip.mp4").string();
  const int64_t video = row(clip, "video", "local");
  thumbnail(clip, "rgb(10,10,240)");
  // A cloud file whose key happens to name a red picture on this machine: never opened.
  const std::string cloud_key = (photos / "red1.jpg").string() + ".cloud";
  std::filesystem::copy_file(photos / "red1.jpg", cloud_key);
  const int64_t cloud = row(cloud_key, "image", "cloud");
  test::write_file(photos / "broken.jpg", "not a picture");
  const int64_t broken = row((photos / "broken.jpg").string(), "image", "local");
  row((dir.path() / "C" / "notes.txt").string(), "document", "local");
  EXPECT_EQ(answer("ai_get_embedding_status", json::object()),
            (json{{"total", 9}, {"done", 0}, {"pending", 9}, {"failed", 0}}));

  // The load fetches the four files with progress, then says ready once.
  call("ai_ensure_loaded");
  settle();
  for (const char* name : kModelFiles)
    EXPECT_EQ(test::read_file(models / name), test::read_file(test::colour_models() / name)) << name;
  auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (test::RecordingSink::Event{"ai:ready", "true"}));
  EXPECT_EQ(events_named("ai:ready").size(), 1u);
  EXPECT_EQ(std::count(events.begin(), events.end(), test::RecordingSink::Event{"ai:download-progress", "100"}), 4);
  ASSERT_EQ(service.count(), 4u);
  for (const auto& s : service.seen()) {
    EXPECT_TRUE(s.signature_ok);
    EXPECT_EQ(s.query.at("device_id"), "dev-1");
  }

  // Nothing embedded yet: the indexes are empty; they grow with every file the worker stores.
  EXPECT_EQ(answer("ai_search_images", {{"query", "红"}}), json::array());
  EmbeddingWorker worker(dir.path() / kCatalogueFile, thumbs, engine);
  ASSERT_TRUE(worker.embed_next_pending_file());
  EXPECT_EQ(status(red1), "done");
  EXPECT_EQ(names(answer("ai_search_images", {{"query", "红"}})), std::vector<std::string>{"red1.jpg"});
  while (worker.embed_next_pending_file()) {
  }
  EXPECT_EQ(status(video), "done");
  EXPECT_EQ(status(broken), "failed");
  EXPECT_EQ(status(cloud), "NULL");  // left to do until its thumbnail exists
  EXPECT_EQ(engine->raw_index()->size(), 7u);
  EXPECT_EQ(engine->whitened_index()->size(), 7u);
  EXPECT_EQ(answer("ai_get_embedding_status", json::object()),
            (json{{"total", 9}, {"done", 7}, {"pending", 1}, {"failed", 1}}));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].rfind("[ai-scheduler] cannot open file: ", 0), 0u) << reports()[0];

  // By description: the red pictures, best first; the blue ones and the video for blue.
  json red = answer("ai_search_images", {{"query", "红"}, {"limit", 10}});
  EXPECT_EQ(sorted(names(red)), (std::vector<std::string>{"red1.jpg", "red2.jpg", "red3.jpg"}));
  for (size_t i = 1; i < red.size(); ++i) EXPECT_GE(red[i - 1]["similarity"], red[i]["similarity"]);
  EXPECT_EQ(red[0]["file_type"], "image");
  EXPECT_EQ(red[0]["source"], "C盘");
  EXPECT_TRUE(red[0]["taken_at"].is_null());
  json blue = answer("ai_search_images", {{"query", "蓝"}});
  EXPECT_EQ(sorted(names(blue)), (std::vector<std::string>{"blue1.jpg", "blue2.jpg", "blue3.jpg", "clip.mp4"}));

  // By likeness: the other red pictures, never the file itself.
  json similar = answer("ai_similar_images", {{"fileId", red1}});
  EXPECT_EQ(sorted(names(similar)), (std::vector<std::string>{"red2.jpg", "red3.jpg"}));
  EXPECT_EQ(call("ai_similar_images", json{{"fileId", broken}}.dump()).json, "\"该图片尚未完成 AI 分析\"");
  EXPECT_EQ(answer("ai_similar_images", {{"fileId", red2}, {"limit", 0}}), json::array());

  // The search box in AI mode merges the picture hits.
  json found = answer("search", {{"query", "红"}, {"aiMode", true}});
  EXPECT_EQ(found["ai_discovered_count"], 3);
  EXPECT_TRUE(found["ai_error"].is_null());
  std::vector<std::string> discovered;
  for (const auto& item : found["results"])
    if (item["ai_discovered"] == true) discovered.push_back(item["file_name"]);
  EXPECT_EQ(sorted(discovered), (std::vector<std::string>{"red1.jpg", "red2.jpg", "red3.jpg"}));

  // The cloud file's thumbnail arrives: the next step embeds it from there.
  cloud_thumbnail(cloud_key, "rgb(250,0,0)");
  ASSERT_TRUE(worker.embed_next_pending_file());
  EXPECT_EQ(status(cloud), "done");
  EXPECT_FALSE(worker.embed_next_pending_file());
  EXPECT_EQ(names(answer("ai_similar_images", {{"fileId", red3}})).size(), 3u);
}

TEST_F(PictureSearch, TheWorkerWaitsForTheEngineAndYieldsToScansAndDuplicateAnalyses) {
  local_picture("red1.jpg", "red");
  EmbeddingWorker worker(dir.path() / kCatalogueFile, thumbs, engine);
  EmbeddingWorkerTiming t;
  t.not_ready = std::chrono::milliseconds(5001);
  t.yielding = std::chrono::milliseconds(1001);
  t.after_file = std::chrono::milliseconds(201);
  t.idle = t.after_error = std::chrono::milliseconds(0);
  t.after_purge = std::chrono::milliseconds(101);
  EXPECT_EQ(worker.cycle(t), t.not_ready);
  put_models();
  load_ai_engine(*engine, dir.path());
  engine->ready = true;
  // Each check a higher layer added makes the worker give way while it says busy.
  std::atomic<bool> analysis{false}, scan{false};
  engine->yield_to.add([&] { return analysis.load(); });
  engine->yield_to.add([&] { return scan.load(); });
  analysis = true;
  EXPECT_EQ(worker.cycle(t), t.yielding);
  analysis = false;
  scan = true;
  EXPECT_EQ(worker.cycle(t), t.yielding);
  scan = false;
  EXPECT_EQ(call("ai_get_embedding_status").json, R"({"total":1,"done":0,"pending":1,"failed":0})");
  EXPECT_EQ(worker.cycle(t), t.after_file);
  EXPECT_EQ(call("ai_get_embedding_status").json, R"({"total":1,"done":1,"pending":0,"failed":0})");
  EXPECT_EQ(worker.cycle(t), std::chrono::milliseconds(0));  // nothing to do, nothing to purge
}

// The saved graphs belong to the catalogue they were built from: a catalogue recreated in the same
// folder (the damaged file moved aside, or the file deleted) has its ids start again at 1, and its
// searches answer by its own pictures, never by a graph of the old one.
TEST_F(PictureSearch, ARecreatedCatalogueIsAnsweredByItsOwnPictures) {
  put_models();
  struct Case {
    const char* name;
    bool move_aside;
  } cases[] = {{"moved aside", true}, {"deleted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    // A catalogue of the given pictures, embedded, then loaded by a new engine, which saves its graphs.
    auto make = [&](const std::vector<std::pair<std::string, std::string>>& pictures) {
      auto cat = std::shared_ptr<Database>(Database::open(data.path()));
      for (const auto& [name, colour] : pictures) {
        picture(photos / name, colour);
        auto w = cat->write_lock();
        w->prepare("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) "
                   "VALUES (?1, ?2, 1, 'image', 'C盘', 'local')")
            .bind_all((photos / name).string(), name)
            .run();
      }
      EmbeddingWorker worker(data / kCatalogueFile, thumbs, engine);
      while (worker.embed_next_pending_file()) {
      }
      auto loaded = std::make_shared<AiEngine>(models.string());
      load_ai_engine(*loaded, data.path());
      loaded->raw_index()->wait_for_graph();
      loaded->whitened_index()->wait_for_graph();
      loaded->ready = true;  // as the load of a start leaves it
      return std::pair{cat, loaded};
    };
    load_ai_engine(*engine, dir.path());  // the encoders for the worker
    engine->ready = true;
    {
      auto [old_cat, old_engine] = make({{"red.jpg", "rgb(255,0,0)"}, {"blue.jpg", "rgb(0,0,255)"}});
      EXPECT_EQ(old_engine->raw_index()->graph_source(), AnnIndex::GraphSource::Built);
    }
    size_t saved = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path()))
      saved += e.path().extension() == ".hnsw";
    EXPECT_EQ(saved, 2u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto file = data / (std::string(kCatalogueFile) + suffix);
      if (!std::filesystem::exists(file)) continue;
      if (c.move_aside) std::filesystem::rename(file, data / (std::string(kCatalogueFile) + ".corrupt-1" + suffix));
      else std::filesystem::remove(file);
    }
    auto [cat, fresh] = make({{"blue2.jpg", "rgb(0,0,250)"}, {"red2.jpg", "rgb(250,0,0)"}});
    EXPECT_EQ(fresh->raw_index()->graph_source(), AnnIndex::GraphSource::Built);
    auto red = ai_search_images(app, *cat, *fresh, "红", 10);
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].file_name, "red2.jpg");
    EXPECT_EQ(red[0].file_id, 2);
    auto blue = ai_search_images(app, *cat, *fresh, "蓝", 10);
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_EQ(blue[0].file_name, "blue2.jpg");
    EXPECT_TRUE(ai_similar_images(app, *cat, *fresh, 1, 10).empty());  // blue2 has no look-alike
    // A later start loads the new catalogue's own graphs.
    auto again = std::make_shared<AiEngine>(models.string());
    load_ai_engine(*again, data.path());
    again->raw_index()->wait_for_graph();
    again->whitened_index()->wait_for_graph();
    again->ready = true;
    EXPECT_EQ(again->raw_index()->graph_source(), AnnIndex::GraphSource::Loaded);
    EXPECT_EQ(ai_search_images(app, *cat, *again, "红", 10).at(0).file_name, "red2.jpg");
  }
}

// "删除全部数据" leaves no saved graph and gives the catalogue a new identity.
TEST_F(PictureSearch, DeleteAllDataLeavesNoGraphFile) {
  put_models();
  local_picture("red1.jpg", "rgb(255,0,0)");
  local_picture("red2.jpg", "rgb(240,10,0)");
  load_ai_engine(*engine, dir.path());
  engine->ready = true;
  EmbeddingWorker worker(dir.path() / kCatalogueFile, thumbs, engine);
  while (worker.embed_next_pending_file()) {
  }
  auto loaded = std::make_shared<AiEngine>(models.string());
  load_ai_engine(*loaded, dir.path());
  loaded->raw_index()->wait_for_graph();
  loaded->whitened_index()->wait_for_graph();
  // A graph file an earlier version left beside the catalogue goes too.
  test::write_file(dir / "ann-raw-0123456789abcdef.hnsw", "graph");
  auto index_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("ann-") || e.path().extension() == ".hnsw") out.push_back(name);
    }
    return out;
  };
  EXPECT_EQ(index_files().size(), 5u);  // two tags, two graphs, the old one
  std::string before;
  {
    auto c = db->conn();
    before = catalogue_id(*c);
  }
  EXPECT_EQ(before.size(), 32u);
  EXPECT_EQ(call("delete_all_data").json, "null");
  EXPECT_EQ(index_files(), std::vector<std::string>{});
  auto c = db->conn();
  EXPECT_NE(catalogue_id(*c), before);
  EXPECT_EQ(catalogue_id(*c).size(), 32u);
}

// Files the worker cannot embed yet (cloud pictures without a thumbnail) are read once; while nothing
// changes, an idle cycle makes the same two statements however many there are. A changed file is
// looked at again, and one whose thumbnail arrives is embedded.
TEST_F(PictureSearch, AnIdleWorkerDoesNotWalkTheFilesItCannotEmbedAgain) {
  put_models();
  load_ai_engine(*engine, dir.path());
  engine->ready = true;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back("/cloud/p" + std::to_string(i) + ".jpg");
    row(paths.back(), "image", "cloud");
  }
  std::filesystem::create_directories(thumbs);
  std::filesystem::last_write_time(thumbs, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  auto wdb = Database::open(dir.path());
  int statements = 0;
  auto count = [](unsigned, void* n, void*, void*) {
    ++*static_cast<int*>(n);
    return 0;
  };
  sqlite3_trace_v2(wdb->conn()->raw(), SQLITE_TRACE_STMT, count, &statements);
  sqlite3_trace_v2(wdb->write_lock()->raw(), SQLITE_TRACE_STMT, count, &statements);
  EmbeddingWorker worker(std::move(wdb), thumbs, engine);
  EmbeddingWorkerTiming t;
  t.idle = t.after_error = std::chrono::milliseconds(0);
  auto cycle = [&] {
    statements = 0;
    return worker.cycle(t);
  };
  EXPECT_EQ(cycle(), std::chrono::milliseconds(0));
  EXPECT_LE(statements, 6);  // the data version, the rows in batches, the purge
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cycle(), std::chrono::milliseconds(0));
    EXPECT_EQ(statements, 2);  // the data version and the purge
  }
  EXPECT_EQ(answer("ai_get_embedding_status", json::object()),
            (json{{"total", 300}, {"done", 0}, {"pending", 300}, {"failed", 0}}));

  // A changed file is looked at again (still without a thumbnail), in the same few statements.
  sql("UPDATE files SET file_size = 2 WHERE id = 8");
  EXPECT_EQ(cycle(), std::chrono::milliseconds(0));
  EXPECT_LE(statements, 6);
  EXPECT_EQ(cycle(), std::chrono::milliseconds(0));
  EXPECT_EQ(statements, 2);

  // A thumbnail arrives: the next cycle embeds that file.
  cloud_thumbnail(paths[7], "rgb(255,0,0)");
  EXPECT_EQ(cycle(), t.after_file);
  EXPECT_EQ(status(8), "done");
  EXPECT_EQ(answer("ai_get_embedding_status", json::object()),
            (json{{"total", 300}, {"done", 1}, {"pending", 299}, {"failed", 0}}));
}

TEST_F(PictureSearch, ThePurgeRemovesRowsMarkedDeletedWithWhatHangsOnThem) {
  const int64_t gone = row("/C/photos/gone.jpg", "image", "local");
  sql("INSERT INTO tags (name) VALUES ('t')");
  sql("INSERT INTO file_tags (file_id, tag_id) VALUES (" + std::to_string(gone) + ", 1)");
  sql("UPDATE files SET embedding_status = 'deleted' WHERE id = " + std::to_string(gone));
  EmbeddingWorker worker(dir.path() / kCatalogueFile, thumbs, engine);
  EXPECT_TRUE(worker.purge_deleted_file());
  EXPECT_FALSE(worker.purge_deleted_file());
  auto c = db->conn();
  EXPECT_EQ(c->query_int64_or(-1, "SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(c->query_int64_or(-1, "SELECT COUNT(*) FROM file_tags"), 0);  // foreign keys are on
}

}  // namespace
}  // namespace kolvanet
