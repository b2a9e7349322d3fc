// The engine's background load as a state machine (fake steps), and the real load's rules on the
// colour models: no vocabulary, a refused model file, a catalogue that does not open.
#include <gtest/gtest.h>

#include <condition_variable>

#include "ai/ai_load.h"
#include "ai/model_files.h"
#include "ai/tokenizer.h"
#include "ai_fixture.h"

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
  EXPECT_FALSE(AI_LOAD_RUNNING.load());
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
  EXPECT_FALSE(AI_READY.load());
  load_ai_engine(*engine, dir.path());
  EXPECT_TRUE(engine->raw_index() && engine->whitened_index());
  EXPECT_TRUE(engine->whiten_params());
}

}  // namespace
}  // namespace kolvanet
