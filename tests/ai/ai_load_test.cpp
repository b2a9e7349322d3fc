// The engine's background load as a state machine (fake steps), and the real load's rules on the
// colour models: no vocabulary, a refused model file, a catalogue that does not open.
#include <gtest/gtest.h>

#include <condition_variable>

#include "ai/ai_load.h"
#include "ai/model_files.h"
#include "ai/tokenizer.h"
#include "ai_fixture.h"
#include "ai/onnx_session.h"
#include "db/settings.h"
#include "model_server.h"
#include <nlohmann/json.hpp>

namespace kolvanet {
namespace {

// A load step that waits until released, counting its runs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int runs = 0;
  void pass() {
    std::unique_lock lock(m);
    ++runs;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

class AiLoad : public test::AiFixture {};

TEST_F(AiLoad, TwoQuickCallsStartOneLoadAndBringOneReadyEvent) {
  Gate gate;
  int fetches = 0;
  engine->set_load_steps({[&](const AppHandle&, AiEngine&) { ++fetches; }, [&](AiEngine&) { gate.pass(); }});
  EXPECT_EQ(call("ai_ensure_loaded").json, "null");
  EXPECT_EQ(call("ai_ensure_loaded").json, "null");
  EXPECT_EQ(call("ai_is_ready").json, "false");
  // A picture search meanwhile answers "AI_LOADING" and starts nothing more.
  auto r = call("ai_search_images", R"({"query":"红"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"AI_LOADING\"");
  auto box = nlohmann::json::parse(call("search", R"({"query":"红","aiMode":true})").json);
  EXPECT_EQ(box["ai_error"], "AI_LOADING");
  EXPECT_EQ(box["ai_degraded"], false);
  gate.release();
  settle();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"ai:ready true"});
  EXPECT_EQ(call("ai_is_ready").json, "true");

  // Ready: every call answers with an immediate "ai:ready" true and loads nothing.
  sink->clear();
  call("ai_ensure_loaded");
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"ai:ready true"});
  settle();
  EXPECT_EQ(gate.runs, 1);
}

TEST_F(AiLoad, AFailedLoadReportsAndTheNextCallLoadsAgain) {
  int loads = 0;
  bool fetch_fails = true;
  engine->set_load_steps({[&](const AppHandle&, AiEngine&) {
                            if (fetch_fails) throw CommandError("下载 vocab.txt 失败: the server answered HTTP 404");
                          },
                          [&](AiEngine&) {
                            if (++loads == 1) throw AiError("AI 模型文件未找到: /m");
                          }});
  call("ai_ensure_loaded");
  settle();
  EXPECT_EQ(loads, 0);
  fetch_fails = false;
  call("ai_ensure_loaded");
  settle();
  EXPECT_EQ(call("ai_is_ready").json, "false");
  // A picture search after a failure starts the next load itself.
  EXPECT_EQ(call("ai_similar_images", R"({"fileId":1})").json, "\"AI_LOADING\"");
  settle();
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"ai:ready false", "ai:ready false", "ai:ready true"}));
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "[ai] model download failed: 下载 vocab.txt 失败: the server answered HTTP 404",
                           "[ai] background load failed: AI 模型文件未找到: /m"}));
  EXPECT_FALSE(engine->loading.load());
}

// Servers the download must not wait on for good: each makes the load fail within its bounds (on a
// fake clock that moves one second per look), writes nothing past the cap, and the next
// ai_ensure_loaded loads again from a good server.
TEST_F(AiLoad, ABadModelServerEndsTheLoadInItsBoundsAndTheNextCallLoadsAgain) {
  test::LoopbackServer bad;
  const std::string block(64 << 10, 'x');
  auto endless = [&block](size_t, httplib::DataSink& sink) { return sink.write(block.data(), block.size()); };
  // A plain 200 whatever the Range (the library would answer a ranged chunked body with a bare 206).
  auto whole = [](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 200;
  };
  bad.server().Get("/trickle", [&](const httplib::Request& req, httplib::Response& res) {
    whole(req, res);
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) { return sink.write("abc", 3); });
  });
  bad.server().Get("/endless", [&](const httplib::Request& req, httplib::Response& res) {
    whole(req, res);
    res.set_chunked_content_provider("application/octet-stream", endless);
  });
  bad.server().Get("/liar", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(uint64_t(10) << 30, "application/octet-stream",
                             [&](size_t o, size_t, httplib::DataSink& sink) { return endless(o, sink); });
  });
  test::ModelFileServer good;
  for (const char* name : kModelFiles) good.put(name, test::read_file(test::colour_models() / name));
  std::string vision_url;
  test::FakeService service;
  service.answer_with("/model/download-url", [&](const test::FakeService::Seen& s) {
    const std::string name = s.query.at("name");
    const std::string url = name == kVisionModelFile && !vision_url.empty() ? vision_url : good.url(name);
    return test::FakeService::Answer{200, nlohmann::json{{"url", url}}.dump()};
  });
  settings::put(*db, "service_base_url", service.base());
  settings::put(*db, "request_signing_key", service.key());

  std::atomic<int64_t> ticks{0};
  const uint64_t cap = 256 << 10;
  struct Case {
    const char* path;
    uint64_t min_rate, max_bytes;
    int deadline;
    std::string error;
  } cases[] = {
      {"/trickle", 1 << 20, 0, 1000, "slower than 1048576 bytes/s"},
      {"/endless", 0, cap, 100000, "the download is larger than allowed"},
      {"/liar", 0, cap, 100000, "the server announces 10737418240 bytes, more than 262144"},
      {"/endless", 0, 0, 20, "not finished within 20 s"},
  };
  const auto part = model_part_file(models / kVisionModelFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sink->clear();
    vision_url = bad.base() + c.path;
    ModelDownloadLimits limits;
    limits.deadline = std::chrono::seconds(c.deadline);
    limits.min_rate = c.min_rate;
    limits.rate_window = std::chrono::seconds(10);
    limits.max_bytes = c.max_bytes;
    limits.clock = [&ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks++)); };
    engine->set_download_limits(limits);
    call("ai_ensure_loaded");
    settle();
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"ai:ready false"});
    ASSERT_FALSE(reports().empty());
    EXPECT_EQ(reports().back(), "[ai] model download failed: 下载 cn_clip_vision.onnx 失败: " + c.error);
    std::error_code ec;
    const auto written = std::filesystem::file_size(part, ec);
    if (!ec) {
      EXPECT_LE(written, c.max_bytes ? c.max_bytes : model_file_cap(kVisionModelFile));
    }
    if (c.max_bytes) {
      EXPECT_FALSE(std::filesystem::exists(part));  // can never become the file
    }
    std::filesystem::remove(part, ec);
    EXPECT_FALSE(engine->loading.load());
  }
  sink->clear();
  vision_url.clear();
  engine->set_download_limits({});
  call("ai_ensure_loaded");
  settle();
  EXPECT_EQ(sink->lines().back(), "ai:ready true");
  EXPECT_EQ(call("ai_is_ready").json, "true");
}

TEST_F(AiLoad, WithoutAVocabularyTheEngineLoadsAndTextSearchSaysSo) {
  put_models(kVocabularyFile);
  engine->set_load_steps({[](const AppHandle&, AiEngine&) {}, default_ai_load_steps().load});
  call("ai_ensure_loaded");
  settle();
  EXPECT_EQ(events_named("ai:ready"), std::vector<std::string>{"true"});
  auto r = call("ai_search_images", R"({"query":"红"})");
  EXPECT_EQ(r.json, "\"分词器未加载\"");
  EXPECT_TRUE(reports().empty());
  // The search box goes through the same pipeline: the name results, and the text that says why.
  auto box = nlohmann::json::parse(call("search", R"({"query":"红","aiMode":true})").json);
  EXPECT_EQ(box["ai_degraded"], true);
  EXPECT_EQ(box["ai_error"], "分词器未加载");
  // Picture-to-picture search does not need it.
  EXPECT_EQ(call("ai_similar_images", R"({"fileId":1})").json, "\"该图片尚未完成 AI 分析\"");
}

TEST_F(AiLoad, AModelFileTheRuntimeRefusesIsDeletedSoTheNextLoadFetchesIt) {
  put_models();
  test::write_file(models / kVisionModelFile, "not a model");
  EXPECT_THROW(load_ai_engine(*engine, dir.path()), AiError);
  EXPECT_FALSE(std::filesystem::exists(models / kVisionModelFile));
  EXPECT_TRUE(std::filesystem::exists(models / kTextModelFile));
  EXPECT_FALSE(engine->loaded());

  // A vocabulary or whitening table that does not load is reported, deleted and left out.
  std::filesystem::copy_file(test::colour_models() / kVisionModelFile, models / kVisionModelFile);
  test::write_file(models / kWhitenParamsFile, "short");
  std::filesystem::remove(models / kVocabularyFile);
  std::filesystem::create_directory(models / kVocabularyFile);  // unreadable as a file
  load_ai_engine(*engine, dir.path());
  EXPECT_TRUE(engine->loaded());
  EXPECT_FALSE(engine->whiten_params());
  EXPECT_TRUE(engine->raw_index() && engine->whitened_index());
  EXPECT_FALSE(std::filesystem::exists(models / kWhitenParamsFile));
  auto r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rfind("[ai] tokenizer load failed: ", 0), 0u) << r[0];
  EXPECT_EQ(r[1].rfind("[ai] whiten params load failed: ", 0), 0u) << r[1];
}

TEST_F(AiLoad, ALoadWhoseIndexesCannotBeBuiltFailsAndTheNextOneBuildsThem) {
  put_models();
  const auto not_a_folder = dir / "catalogue-file";
  test::write_file(not_a_folder, "x");
  EXPECT_ANY_THROW(load_ai_engine(*engine, not_a_folder));
  EXPECT_TRUE(engine->loaded());  // the sessions stay; only the indexes are missing
  EXPECT_FALSE(engine->raw_index());
  EXPECT_FALSE(engine->ready.load());
  load_ai_engine(*engine, dir.path());
  EXPECT_TRUE(engine->raw_index() && engine->whitened_index());
  EXPECT_TRUE(engine->whiten_params());
}

}  // namespace
}  // namespace kolvanet
