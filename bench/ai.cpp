// Picture search as the user meets it, at 100,000 stored embeddings, in one run:
//   load     `ai_ensure_loaded` to the first answered `ai_search_images` (model sessions, tokenizer,
//            whitening table, both indexes; the graphs are not waited for: an exact scan answers
//            meanwhile), then to full graph search; beside it, the sqlite3 tool reading the same
//            embeddings (the floor of any load that reads them from the catalogue)
//   search   `ai_search_images` end to end through the dispatcher with the small text model (the
//            text encoder's own time measured and reported apart), `ai_similar_images`, and the
//            same searches by brute force over the same vectors (one thread, as one would write it)
//   restart  a second start on the same catalogue, whose graphs were saved: to full graph search
//   worker   the embedding worker's steps (thumbnail-sized JPEGs, the ViT-B/16-sized vision model)
//            against the bare encoder (decode + encode) on the same pictures, without the Part's
//            pauses, which are reported apart
//
//   bench_ai [--count N] [--pictures P] [--load-only] [WORK_DIR]   (defaults 100000, 16, a new temporary folder;
//            --load-only: the first start's load alone, then the graph builds are stopped)
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "ai/ai_load.h"
#include "ai/ann_index.h"
#include "ai/embedding_worker.h"
#include "ai/image_encoder.h"
#include "ai/model_files.h"
#include "ai/onnx_runtime.h"
#include "base/background.h"
#include "base/parallel.h"
#include "bench_util.h"
#include "spread_embeddings.h"
#include "commands/dispatcher.h"
#include "db/database.h"
#include "db/schema.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "thumbnail/thumbnail_cache.h"

using namespace kolvanet;
using bench::Clock;
using bench::ms_since;
using bench::percentile;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

constexpr size_t D = kEmbeddingDim;

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// Events of the run; "ai:ready" wakes the waiter.
class Events : public EventSink {
 public:
  void deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(m_);
    if (name == "ai:ready") ready_.push_back(payload);
    cv_.notify_all();
  }
  std::string wait_ready() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !ready_.empty(); });
    std::string r = ready_.front();
    ready_.clear();
    return r;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> ready_;
};

struct BenchApp {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<AiEngine> engine;
  std::unique_ptr<Dispatcher> dispatcher;
  BenchApp(std::shared_ptr<Database> db, const fs::path& data) {
    core->events = events;
    core->state.put<Database>(db);
    core->state.put(std::make_shared<ThumbnailManager>(data / "thumbnails"));
    engine = std::make_shared<AiEngine>((data / "models").string());
    core->state.put<AiEngine>(engine);
    dispatcher = std::make_unique<Dispatcher>(command_table(), AppHandle(core), 1);
  }
  // Runs a command on this thread; answers its JSON (or exits on a failure).
  std::string call(std::string_view name, std::string_view args) {
    std::string out;
    bool ok = false;
    dispatcher->invoke_inline(name, CallArgs::parse(args), [&](bool k, std::string json) {
      ok = k;
      out = std::move(json);
    });
    if (!ok) {
      std::fprintf(stderr, "%.*s failed: %s\n", int(name.size()), name.data(), out.c_str());
      std::exit(1);
    }
    return out;
  }
};

void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  fs::create_symlink(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

// A whitening table of a random linear map (mean and matrix), as the real one is a dense one.
void write_whitening(const fs::path& file) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.f, 1.f / std::sqrt(float(D)));
  std::vector<float> t(D + D * D);
  for (size_t i = 0; i < D; ++i) t[i] = 0.01f * g(rng);
  for (size_t i = D; i < t.size(); ++i) t[i] = g(rng);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(t.data()), std::streamsize(t.size() * 4));
}

void verdict(const char* what, bool pass, const std::string& detail) {
  std::printf("TARGET %-62s %s  (%s)\n", what, pass ? "met" : "MISSED", detail.c_str());
}

std::string fmt(const char* f, double a, double b = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

const std::vector<std::string> kQueries = {"猫", "狗", "cat", "一张猫的照片", "play", "café", "这是狗", "unable", "Cats", "猫狗"};

// One start of the engine: ai_ensure_loaded → first answer (printed at once) → both graphs in use.
struct StartTimes {
  Clock::time_point t0;
  double cpu0 = 0;
  double first_answer = 0, graphs = 0, cpu = 0;
};
StartTimes start_engine(BenchApp& app, const char* which) {
  StartTimes t;
  t.cpu0 = bench::cpu_seconds(RUSAGE_SELF);
  t.t0 = Clock::now();
  app.call("ai_ensure_loaded", "{}");
  if (app.events->wait_ready() != "true") {
    std::fprintf(stderr, "the engine did not load\n");
    std::exit(1);
  }
  app.call("ai_search_images", R"({"query":"猫"})");
  t.first_answer = seconds_since(t.t0);
  std::printf("%s start: first answer after %.2f s\n", which, t.first_answer);
  return t;
}
void wait_for_graphs(BenchApp& app, StartTimes& t) {
  app.engine->raw_index()->wait_for_graph();
  app.engine->whitened_index()->wait_for_graph();
  t.graphs = seconds_since(t.t0);
  t.cpu = bench::cpu_seconds(RUSAGE_SELF) - t.cpu0;
}

// The k nearest by cosine over n vectors, one thread, sorted: what one writes without an index.
std::vector<int64_t> brute_force(const std::vector<float>& vectors, size_t n, const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, int64_t>> all(n);
  for (size_t r = 0; r < n; ++r) {
    const float* v = vectors.data() + r * D;
    float dot = 0;
    for (size_t i = 0; i < D; ++i) dot += v[i] * q[i];
    all[r] = {-dot, int64_t(r + 1)};
  }
  std::partial_sort(all.begin(), all.begin() + std::min(k, n), all.end());
  std::vector<int64_t> out;
  for (size_t i = 0; i < std::min(k, n); ++i) out.push_back(all[i].second);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured, also into a file
  size_t count = 100000, pictures = 16;
  bool load_only = false;
  fs::path work;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (a == "--pictures" && i + 1 < argc) pictures = std::stoul(argv[++i]);
    else if (a == "--load-only") load_only = true;
    else work = a;
  }
  bool temporary = work.empty();
  if (temporary) {
    std::string t = (fs::temp_directory_path() / "bench_ai_XXXXXX").string();
    work = ::mkdtemp(t.data());
  }
  const fs::path data = work / "data";
  fs::remove_all(data);
  replace_data_dir_for_testing(data);
  std::printf("bench_ai: %zu stored embeddings, %zu pictures for the worker, %u processors (pool %u, encoder %d "
              "intra-op threads), in %s\n",
              count, pictures, available_cpus(), pool_thread_count(), onnx::encoder_thread_count(), work.c_str());

  // The catalogue: `count` pictures with their stored embeddings.
  auto db = std::shared_ptr<Database>(Database::open(data));
  const std::vector<float> vectors = bench::spread_embeddings(count, 1);
  {
    const auto t0 = Clock::now();
    auto w = db->write_lock();
    Transaction tx(*w);
    for (size_t r = 0; r < count; ++r) {
      const std::string blob = embedding_to_blob(std::span<const float>(vectors.data() + r * D, D));
      const std::string name = "IMG_" + std::to_string(r) + ".jpg";
      w->prepare(
           "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, embedding, "
           "embedding_status) VALUES (?1, ?2, 1000, 'image', 'C盘', 'local', ?3, 'done')")
          .bind(1, "/bench/photos/" + name)
          .bind(2, name)
          .bind_blob(3, blob.data(), blob.size())
          .run();
    }
    tx.commit();
    std::printf("catalogue: %zu rows written in %.2f s\n", count, seconds_since(t0));
  }
  // The sqlite3 tool reading every stored embedding: the floor of reading them from the catalogue.
  double floor_seconds = 0;
  {
    const std::string cmd = "sqlite3 '" + (data / kCatalogueFile).string() +
                            "' \"SELECT length(max(embedding)) FROM files WHERE embedding_status = 'done' AND "
                            "embedding IS NOT NULL\" >/dev/null 2>&1";  // max() loads every BLOB; length() alone would not
    std::system(cmd.c_str());  // warm the page cache as the load finds it
    const auto t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    floor_seconds = seconds_since(t0);
    std::printf("reference: sqlite3 reads the %zu embeddings (%.0f MB) in %.3f s%s\n", count,
                double(count * D * 4) / 1e6, floor_seconds, rc == 0 ? "" : " (sqlite3 not found)");
  }

  // The models folder: the ViT-B/16-sized vision model, the small text model and its vocabulary,
  // a dense whitening table.
  const fs::path models = data / "models";
  fs::create_directories(models);
  link_or_copy(fs::path(KOLVANET_BENCH_MODELS_DIR) / "vit_b16.onnx", models / "cn_clip_vision.onnx");
  link_or_copy(fs::path(KOLVANET_TEST_MODELS_DIR) / "cn_clip_text.onnx", models / "cn_clip_text.onnx");
  link_or_copy(fs::path(KOLVANET_TEST_MODELS_DIR) / "vocab.txt", models / "vocab.txt");
  write_whitening(models / kWhitenParamsFile);
  remove_catalogue_index_data(data);  // the first start saves nothing from an earlier run

  // Where the first answer's time goes, each step on its own (the load runs the sessions beside the
  // reading of the rows, then sets up both indexes; the graphs wait until it is done).
  struct Breakdown {
    double read_seconds = 0, sessions_seconds = 0, setup_seconds = 0, scan_ms = 0;
  };
  auto breakdown = [&] {
    Breakdown b;
    const auto t0 = Clock::now();
    auto sessions = open_encoder_sessions(models);
    b.sessions_seconds = seconds_since(t0);
    const auto t2 = Clock::now();
    auto params = load_whiten_params(models / kWhitenParamsFile);
    const double table_seconds = seconds_since(t2);
    const auto t3 = Clock::now();
    auto rows = read_embedding_rows(*db);
    b.read_seconds = seconds_since(t3);
    const size_t read_count = rows.size();
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    AnnBuildOptions o;
    o.before_graph = [held] { held.wait(); };  // the graphs are not built here
    const auto t4 = Clock::now();
    EmbeddingRows copy = rows;
    o.vectors = catalogue_vector_source(db, nullptr);
    auto raw = build_ann_index_from_rows(std::move(copy), nullptr, o);
    o.vectors = catalogue_vector_source(db, std::make_shared<const WhitenParams>(params));
    auto white = build_ann_index_from_rows(std::move(rows), &params, o);
    b.setup_seconds = seconds_since(t4);
    const auto query = whiten_embedding(params, std::vector<float>(vectors.begin(), vectors.begin() + D));
    const auto t5 = Clock::now();
    white->search(query, 150);
    b.scan_ms = ms_since(t5);
    raw.reset();
    white.reset();
    hold.set_value();
    std::printf("  of which, on their own: both encoder sessions %.2f s (beside the reading), whitening table %.3f s, "
                "reading the %zu rows %.2f s, setting up both indexes (whitening included) %.2f s, the exact scan "
                "of one search %.1f ms\n",
                b.sessions_seconds, table_seconds, read_count, b.read_seconds, b.setup_seconds, b.scan_ms);
    return b;
  };

  // The load's targets, beside the floor, with where the time goes.
  auto load_verdicts = [&](const StartTimes& t, const Breakdown& b) {
    verdict(("first answer after ai_ensure_loaded at " + std::to_string(count) + " rows <= 2 s").c_str(),
            t.first_answer <= 2.0,
            fmt("%.2f s; floor: sqlite3 reads the rows in %.2f s", t.first_answer, floor_seconds) +
                fmt("; where it goes: reading %.2f s beside the sessions %.2f s", b.read_seconds, b.sessions_seconds) +
                fmt(", index set-up %.2f s, one scan %.0f ms", b.setup_seconds, b.scan_ms));
    verdict("the load reads the stored vectors within 1.5x the sqlite3 floor", b.read_seconds <= 1.5 * floor_seconds,
            fmt("%.2f s vs %.2f s", b.read_seconds, floor_seconds));
  };

  // First start: nothing saved.
  BenchApp first(db, data);
  StartTimes t1 = start_engine(first, "first");
  if (load_only) {
    const Breakdown b = breakdown();
    std::printf("\n");
    load_verdicts(t1, b);
    if (temporary) fs::remove_all(work);
    std::fflush(stdout);
    std::_Exit(0);  // the graph builds are not waited for
  }
  // The worker against the bare encoder, on the same thumbnail-sized pictures, alternating runs while
  // the graphs are built in the background (both sides meet the same load).
  const fs::path pics = work / "pictures";
  fs::create_directories(pics);
  std::vector<fs::path> files;
  for (size_t i = 0; i < pictures; ++i) {
    files.push_back(pics / ("p" + std::to_string(i) + ".jpg"));
    std::ofstream(files.back(), std::ios::binary) << bench::make_photo(int(i) + 1, 300, 225);
  }
  auto bare = [&] {
    const auto t0 = Clock::now();
    for (const auto& f : files) embed_image(*first.engine, *decode_picture_for_encoder(f));
    return seconds_since(t0);
  };
  {
    auto w = db->write_lock();
    Transaction tx(*w);
    for (const auto& f : files)
      w->prepare("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES (?1, "
                 "?2, 1000, 'image', 'C盘', 'local')")
          .bind(1, f.string())
          .bind(2, f.filename().string())
          .run();
    tx.commit();
  }
  EmbeddingWorker worker(data / kCatalogueFile, data / "thumbnails", first.engine);
  auto steps = [&] {
    {
      auto w = db->write_lock();
      w->exec("UPDATE files SET embedding = NULL, embedding_status = NULL WHERE file_path LIKE '%/pictures/p%'");
    }
    const auto t0 = Clock::now();
    size_t n = 0;
    while (worker.embed_next_pending_file()) ++n;
    if (n != files.size()) std::fprintf(stderr, "the worker handled %zu of %zu\n", n, files.size());
    return seconds_since(t0);
  };
  bare();  // warm-up
  std::vector<double> bare_s, worker_s;
  for (int r = 0; r < 3; ++r) {
    bare_s.push_back(bare());
    worker_s.push_back(steps());
  }
  const double bare_rate = double(files.size()) / *std::min_element(bare_s.begin(), bare_s.end());
  const double worker_rate = double(files.size()) / *std::min_element(worker_s.begin(), worker_s.end());
  const double pause = EmbeddingWorkerTiming{}.after_file.count() / 1000.0;
  std::printf("worker: %.2f pictures/s; bare encoder (decode + encode) %.2f pictures/s (ratio %.3f); with the "
              "%.1f s pause after each file the worker embeds %.2f pictures/s\n",
              worker_rate, bare_rate, worker_rate / bare_rate, pause, 1.0 / (1.0 / worker_rate + pause));

  wait_for_graphs(first, t1);
  const auto raw_stats = first.engine->raw_index()->build_stats();
  const auto white_stats = first.engine->whitened_index()->build_stats();
  std::printf("first start: full graph search after %.2f s (processor %.1f s, the worker runs included)\n"
              "  raw graph: %zu entries inserted in %.2f s, saved in %.2f s, breadth measured in %.2f s; whitened "
              "graph: %zu entries inserted in %.2f s, saved in %.2f s, breadth measured in %.2f s\n",
              t1.graphs, t1.cpu, raw_stats.inserted, raw_stats.insert_seconds, raw_stats.save_seconds,
              raw_stats.measure_seconds, white_stats.inserted, white_stats.insert_seconds, white_stats.save_seconds,
              white_stats.measure_seconds);
  std::printf("  breadth each graph measured it needs: raw %zu x, whitened %zu x the base (candidate list %zu for "
              "k 10)\n",
              first.engine->raw_index()->breadth_scale(), first.engine->whitened_index()->breadth_scale(),
              ann_search_breadth(10).ef);
  const Breakdown parts = breakdown();

  // Searches with the graphs in use.
  std::vector<double> encoder_ms, text_ms, similar_ms, brute_text_ms, brute_similar_ms;
  for (int round = 0; round < 3; ++round)
    for (const auto& q : kQueries) {
      const std::string args = "{\"query\":\"" + q + "\",\"limit\":50}";
      auto t0 = Clock::now();
      first.engine->embed_text_query(q);
      encoder_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      first.call("ai_search_images", args);
      text_ms.push_back(ms_since(t0));
    }
  // Brute force over the same whitened vectors, with the same text encoder and catalogue look-ups.
  std::vector<float> whitened(vectors.size());
  whiten_embeddings(*first.engine->whiten_params(), vectors.data(), whitened.data(), count);
  for (const auto& q : kQueries) {
    const auto t0 = Clock::now();
    auto v = whiten_embedding(*first.engine->whiten_params(), first.engine->embed_text_query(q));
    auto ids = brute_force(whitened, count, v, 150);
    auto c = db->pooled_conn();
    for (int64_t id : ids) c->query_text("SELECT file_name FROM files WHERE id = ?1", id);
    brute_text_ms.push_back(ms_since(t0));
  }
  std::mt19937 rng(3);
  size_t recall_hits = 0, recall_total = 0;
  for (int i = 0; i < 50; ++i) {
    const int64_t id = int64_t(rng() % count) + 1;
    auto t0 = Clock::now();
    first.call("ai_similar_images", "{\"fileId\":" + std::to_string(id) + ",\"limit\":50}");
    similar_ms.push_back(ms_since(t0));
    std::vector<float> q(vectors.begin() + (id - 1) * D, vectors.begin() + id * D);
    t0 = Clock::now();
    auto exact = brute_force(vectors, count, q, 150);
    auto c = db->pooled_conn();
    for (int64_t e : exact) c->query_text("SELECT file_name FROM files WHERE id = ?1", e);
    brute_similar_ms.push_back(ms_since(t0));
    // Recall of the raw index's 150 neighbours against the exact ones.
    auto hits = ann_index_search(*first.engine->raw_index(), q, 150);
    std::vector<int64_t> got;
    for (const auto& h : hits) got.push_back(h.file_id);
    std::sort(got.begin(), got.end());
    for (int64_t e : exact) recall_hits += std::binary_search(got.begin(), got.end(), e);
    recall_total += exact.size();
  }
  // Recall of every search the commands make (the k each asks), against the exact answer over the
  // same vectors; the index answers by the exact scan itself where that costs less.
  struct RecallCase {
    const char* what;
    bool whitened;
    size_t k;
    double recall = 0;
    bool exact = false;
    size_t ef = 0;  // the candidate list the index searches (when it does not scan)
  };
  std::vector<RecallCase> recall_cases = {{"raw index, k 10", false, 10},
                                          {"whitened index, k 10", true, 10},
                                          {"ai_search_images (limit 50, k 150)", true, 150},
                                          {"ai_search_images (limit 200, k 600)", true, 600},
                                          {"search box in AI mode (k 1000)", true, 1000},
                                          {"ai_similar_images (limit 50, k 150)", false, 150},
                                          {"ai_similar_images (limit 100, k 300)", false, 300}};
  for (auto& rc : recall_cases) {
    const AnnIndex& index = rc.whitened ? *first.engine->whitened_index() : *first.engine->raw_index();
    const std::vector<float>& base = rc.whitened ? whitened : vectors;
    AnnBreadth breadth = ann_search_breadth(rc.k);
    breadth.ef *= index.breadth_scale();
    rc.ef = breadth.ef;
    rc.exact = ann_prefers_exact_scan(index.size(), breadth);
    std::mt19937 pick(11);
    size_t hits = 0, total = 0;
    for (int i = 0; i < 30; ++i) {
      const size_t row = pick() % count;
      std::vector<float> q(base.begin() + row * D, base.begin() + (row + 1) * D);
      auto exact = brute_force(base, count, q, rc.k);
      std::vector<int64_t> got;
      for (const auto& h : ann_index_search(index, q, rc.k)) got.push_back(h.file_id);
      std::sort(got.begin(), got.end());
      for (int64_t e : exact) hits += std::binary_search(got.begin(), got.end(), e);
      total += exact.size();
    }
    rc.recall = double(hits) / double(total);
    std::printf("recall@%zu of %s: %.4f (%s)\n", rc.k, rc.what, rc.recall, rc.exact ? "exact scan" : "graph");
  }

  // The graph's own answer for k = 10 (re-ranked) against the breadth it searches, on both indexes:
  // what the breadth floor buys where the index would rather scan.
  for (const bool white : {false, true}) {
    const AnnIndex& index = white ? *first.engine->whitened_index() : *first.engine->raw_index();
    const std::vector<float>& base = white ? whitened : vectors;
    const size_t used = ann_search_breadth(10).ef * index.breadth_scale();
    for (size_t ef : {size_t(100), size_t(1000), size_t(3000), used}) {
      std::mt19937 pick(17);
      size_t hits = 0, total = 0;
      std::vector<double> ms;
      for (int i = 0; i < 30; ++i) {
        const size_t row = pick() % count;
        std::vector<float> q(base.begin() + row * D, base.begin() + (row + 1) * D);
        auto exact = brute_force(base, count, q, 10);
        const auto t0 = Clock::now();
        auto found = index.search_graph(q, 10, ef);
        ms.push_back(ms_since(t0));
        std::vector<int64_t> got;
        for (const auto& h : found) got.push_back(h.file_id);
        std::sort(got.begin(), got.end());
        for (int64_t e : exact) hits += std::binary_search(got.begin(), got.end(), e);
        total += exact.size();
      }
      std::printf("graph of the %s index, k 10, ef %zu: recall %.4f, median %.2f ms (re-rank included)\n",
                  white ? "whitened" : "raw", ef, double(hits) / double(total), median(ms));
    }
  }

  const double encoder = median(encoder_ms);
  std::printf("ai_search_images: median %.2f ms, p95 %.2f ms end to end; text encoder alone median %.2f ms; "
              "without it %.2f ms\n",
              median(text_ms), percentile(text_ms, 0.95), encoder, median(text_ms) - encoder);
  std::printf("  brute force (one thread, same encoder and look-ups): median %.2f ms\n", median(brute_text_ms));
  std::printf("ai_similar_images: median %.2f ms, p95 %.2f ms; brute force median %.2f ms; recall@150 of the "
              "graph %.3f\n",
              median(similar_ms), percentile(similar_ms, 0.95), median(brute_similar_ms),
              double(recall_hits) / double(recall_total));

  // Second start on the same catalogue: the graphs saved by the first are loaded.
  BenchApp second(db, data);
  StartTimes t2 = start_engine(second, "second");
  wait_for_graphs(second, t2);
  const bool loaded = second.engine->raw_index()->graph_source() == AnnIndex::GraphSource::Loaded &&
                      second.engine->whitened_index()->graph_source() == AnnIndex::GraphSource::Loaded;
  const auto raw2 = second.engine->raw_index()->build_stats();
  const auto white2 = second.engine->whitened_index()->build_stats();
  // What each graph's build spent before the graph was in use: waiting for and checking the saved
  // graph, adding the rows it lacks, measuring its breadth.
  const auto second_parts = [](const AnnIndex::BuildStats& b) {
    return fmt("loaded and checked %.2f s, ", b.load_seconds) +
           fmt("%.0f rows added in %.2f s, ", double(b.inserted), b.insert_seconds) +
           fmt("breadth measured in %.2f s (factor %.0f)", b.measure_seconds, double(b.breadth_scale));
  };
  std::printf("second start: full graph search after %.2f s (graphs %s)\n  raw graph: %s\n  whitened graph: %s\n",
              t2.graphs, loaded ? "loaded from the saved files" : "BUILT AGAIN", second_parts(raw2).c_str(),
              second_parts(white2).c_str());

  std::printf("\n");
  load_verdicts(t1, parts);
  verdict("second start answers from the saved graphs within 3 s", t2.graphs <= 3.0 && loaded,
          fmt("%.2f s (first answer %.2f s)", t2.graphs, t2.first_answer) + (loaded ? "" : " (graphs built again)") +
              fmt("; floor: sqlite3 reads the rows in %.2f s; where it goes: first answer %.2f s, then the builds one after "
                  "the other (graphs read beside the rows)", floor_seconds, t2.first_answer) +
              "; raw: " + second_parts(raw2) + "; whitened: " + second_parts(white2));
  const double raw_bytes = double(first.engine->raw_index()->memory_bytes());
  const double index_bytes = raw_bytes + double(first.engine->whitened_index()->memory_bytes());
  verdict("memory of both indexes <= 2.5 GB (the target at 1,000,000)", index_bytes <= 2.5e9,
          fmt("%.2f GB at %.0f rows", index_bytes / 1e9, double(count)) +
              fmt("; where it goes: raw %.2f GB, whitened %.2f GB", raw_bytes / 1e9, (index_bytes - raw_bytes) / 1e9));
  std::printf("  per entry: %.0f bytes for both indexes (graph vectors in 8-bit steps, links, ids); at 1,000,000 "
              "rows about %.2f GB\n",
              index_bytes / double(count), index_bytes / double(count) * 1e6 / 1e9);
  // Where a recall is lost: the graph's candidate list (base breadth times the measured factor).
  const auto how = [](const RecallCase& rc) {
    return rc.exact ? std::string(" (exact scan)") : fmt(" (graph, candidate list %.0f, re-ranked)", double(rc.ef));
  };
  for (const auto& rc : recall_cases)
    if (rc.k == 10)
      verdict((std::string("recall@10 >= 0.98: ") + rc.what).c_str(), rc.recall >= 0.98, fmt("%.4f", rc.recall) + how(rc));
  for (const auto& rc : recall_cases)
    verdict((std::string("recall >= 0.95: ") + rc.what).c_str(), rc.recall >= 0.95, fmt("%.4f", rc.recall) + how(rc));
  verdict("ai_search_images end to end without the model <= 50 ms", median(text_ms) - encoder <= 50.0,
          fmt("%.2f ms; brute force %.2f ms", median(text_ms) - encoder, median(brute_text_ms) - encoder));
  verdict("ai_similar_images faster than brute force", median(similar_ms) < median(brute_similar_ms),
          fmt("%.2f ms vs %.2f ms", median(similar_ms), median(brute_similar_ms)));
  verdict("worker throughput within 10% of the bare encoder", worker_rate >= 0.9 * bare_rate,
          fmt("%.3f of the encoder's rate", worker_rate / bare_rate));

  wait_for_background_jobs(std::chrono::seconds(60));
  if (temporary) fs::remove_all(work);
  return 0;
}
