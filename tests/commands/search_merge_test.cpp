// The picture-search merge of `search` in AI mode, with a fake engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "base/background.h"

#include "commands/query_fixture.h"

namespace kolvanet {
namespace {

struct FakeIndex : AnnIndex {
  std::vector<AnnHit> hits;
  std::vector<AnnHit> search(const std::vector<float>&, size_t count) const override {
    std::vector<AnnHit> out = hits;
    if (out.size() > count) out.resize(count);
    return out;
  }
};

struct FakeEngine : AiEngine {
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  std::optional<std::string> failure;
  std::vector<float> embed_text_query(const std::string&) override {
    if (failure) throw AiError(*failure);
    return std::vector<float>(kEmbeddingDim, 0.1f);
  }
  std::shared_ptr<AnnIndex> whitened_index() const override { return index; }
};

nlohmann::json search(test::QueryFixture& fx, const char* args) {
  auto r = fx.call("search", args);
  EXPECT_TRUE(r.ok) << r.json;
  return nlohmann::json::parse(r.json);
}

TEST(SearchMerge, HitsAreMergedOnceAndCountedOnlyWhenNew) {
  test::QueryFixture fx;
  auto engine = std::make_shared<FakeEngine>();
  fx.engine = engine;
  fx.rewire();  // register the fake engine
  engine->ready = true;
  // Fixture ids: 3 beach.png, 5 trip.mp4, 10 北京.jpg, 18 x.zip, 1 IMG_0001.jpg, 2 IMG_0002.JPG.
  engine->index->hits = {{3, 0.5f}, {5, 0.3f}, {10, 0.09f}, {5, 0.25f}, {999, 0.9f}, {18, 0.2f}, {2, 0.1f}};
  auto j = search(fx, R"({"query":"beach","fileType":"image","aiMode":true})");
  const auto& res = j["results"];
  ASSERT_EQ(res.size(), 4u) << j.dump();
  EXPECT_EQ(res[0]["file_name"], "beach.png");
  EXPECT_EQ(res[0]["similarity"].get<float>(), 0.5f);
  EXPECT_FALSE(res[0]["ai_discovered"].get<bool>());
  EXPECT_EQ(res[1]["file_name"], "trip.mp4");
  EXPECT_TRUE(res[1]["ai_discovered"].get<bool>());
  EXPECT_EQ(res[2]["file_name"], "x.zip");
  EXPECT_EQ(res[3]["file_name"], "IMG_0002.JPG");
  EXPECT_EQ(res[3]["similarity"].get<float>(), 0.1f);
  EXPECT_EQ(j["ai_discovered_count"], 3);
  EXPECT_EQ(j["counts"]["image"], 2);  // beach by name, IMG_0002 by picture
  EXPECT_EQ(j["counts"]["video"], 1);
  EXPECT_EQ(j["counts"]["other"], 1);  // a class outside the six
  EXPECT_EQ(j["counts"]["all"], 4);

  // A picture hit among the name results gets its similarity; one that matches by name beyond the
  // limit is added but neither counted again nor marked as found by the picture search.
  engine->index->hits = {{2, 0.4f}};
  j = search(fx, R"({"query":"IMG_000","limit":1,"aiMode":true})");
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["file_name"], "IMG_0002.JPG");
  EXPECT_EQ(j["results"][0]["similarity"].get<float>(), 0.4f);
  EXPECT_EQ(j["ai_discovered_count"], 0);
  engine->index->hits = {{1, 0.4f}};
  j = search(fx, R"({"query":"IMG_000","limit":1,"aiMode":true})");
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_FALSE(j["results"][1]["ai_discovered"].get<bool>());
  EXPECT_EQ(j["ai_discovered_count"], 0);
  EXPECT_EQ(j["counts"]["all"], 2);
  // The float is written in its shortest form.
  EXPECT_NE(fx.call("search", R"({"query":"IMG_000","limit":1,"aiMode":true})").json.find(R"("similarity":0.4,)"),
            std::string::npos);
}

TEST(SearchMerge, EncoderFailures) {
  test::QueryFixture fx;
  auto engine = std::make_shared<FakeEngine>();
  fx.engine = engine;
  fx.rewire();
  engine->ready = true;
  engine->failure = kTokenizerNotLoaded;
  EXPECT_TRUE(search(fx, R"({"query":"beach","aiMode":true})")["ai_degraded"].get<bool>());
  engine->failure = kEngineNotLoaded;
  auto j = search(fx, R"({"query":"beach","aiMode":true})");
  EXPECT_FALSE(j["ai_degraded"].get<bool>());
  EXPECT_EQ(j["results"].size(), 1u);
}

TEST(SearchMerge, EngineNotLoadedStartsOneLoad) {
  test::QueryFixture fx;
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fx.engine->set_load_steps({[&](const AppHandle&, AiEngine&) {
                               ++loads;
                               released.wait();
                             },
                             [](AiEngine&) { throw AiError("no models here"); }});
  const auto plain = fx.call("search", R"({"query":"jpg"})").json;
  // The name results alone, and the text that says the models are loading.
  auto loading = nlohmann::json::parse(plain);
  loading["ai_error"] = "AI_LOADING";
  EXPECT_EQ(nlohmann::json::parse(fx.call("search", R"({"query":"jpg","aiMode":true})").json), loading);
  EXPECT_EQ(nlohmann::json::parse(fx.call("search", R"({"query":"jpg","aiMode":true})").json), loading);
  EXPECT_EQ(fx.call("search", R"({"query":"jpg","aiMode":false})").json, plain);
  release.set_value();
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(60)));
  EXPECT_EQ(loads.load(), 1);  // the second call came while the first load ran
  EXPECT_FALSE(fx.engine->loading.load());
}

}  // namespace
}  // namespace kolvanet
