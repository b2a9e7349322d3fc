// The semantic duplicate layer and document text extraction, side by side with their references.
//
//   bench_dedup_semantic [WORK_DIR] [--count N] [--reference N] [--docs N]
//
// Semantic: N (default 100,000) synthetic 512-value embeddings (near-copy families of 2 to 30 among
// unrelated pictures that share a common direction, as CLIP pictures do). Our clustering (SIMD
// all-pairs prefilter on the layer pool, exact in-order recheck) against the naive in-order comparison
// of every pair on the first --reference (default 20,000) embeddings: same clusters and comparison
// count, and the time of each; then the whole layer at N from a catalogue (target < 30 s) beside brute force (every pair's full
// dot product at the machine's measured multiply-add peak on the pool threads), and the CPU time, which
// tells how much of the machine the run had when others share it.
//
// Documents: --docs (default 1,000) generated files, half docx (Deflate) and half PDF (3 pages of 40
// lines). Our extraction on the pool against `pdftotext` over the PDFs with as many processes as the
// pool has threads, and single-threaded against one pdftotext at a time (target: ours no slower);
// the words of both are compared for every PDF.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <immintrin.h>

#include "../tests/dedup/document_fixtures.h"
#include "base/parallel.h"
#include "base/utf8.h"
#include "bench_util.h"
#include "dedup/document_text.h"
#include "db/database.h"
#include "dedup/semantic_clusters.h"
#include "dedup/semantic_layer.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::quoted;

namespace {

// CPU time of the whole process (all threads): on a shared machine the wall time depends on what else
// runs, the CPU time much less.
std::vector<float> normalised(const std::vector<double>& v) {
  // The normalisation rule of stored embeddings: float sum of squares in order, float division.
  std::vector<float> f(v.begin(), v.end());
  float s = 0;
  for (float x : f) s += x * x;
  if (s > 0) {
    const float r = std::sqrt(s);
    for (float& x : f) x /= r;
  }
  return f;
}

std::vector<std::vector<float>> make_embeddings(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 1.0 / std::sqrt(512.0));
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> common(512);
  for (auto& x : common) x = g(rng);
  auto random_picture = [&] {
    std::vector<double> v(512);
    for (size_t i = 0; i < 512; ++i) v[i] = 0.55 * common[i] + g(rng);
    return v;
  };
  std::vector<std::vector<float>> out;
  out.reserve(n);
  while (out.size() < n) {
    if (u(rng) < 0.03) {
      // A family of near copies: burst shots, edits; mostly a few, now and then thirty.
      const size_t members = u(rng) < 0.1 ? 30 : 2 + size_t(u(rng) * 4);
      const double sigma = 0.005 + 0.015 * u(rng);
      const auto base = random_picture();
      for (size_t k = 0; k < members && out.size() < n; ++k) {
        std::vector<double> v = base;
        for (auto& x : v) x += sigma * std::sqrt(512.0) * g(rng);
        out.push_back(normalised(v));
      }
    } else {
      out.push_back(normalised(random_picture()));
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The machine's multiply-add rate on all pool threads: 3 × 4 dot products of 512 values, the shape
// of the clustering's kernel, on data that stays in the first-level cache.
__attribute__((target("avx2,fma"))) float fma_loop(const float* a, const float* b, long reps) {
  __m256 acc[12];
  for (auto& x : acc) x = _mm256_setzero_ps();
  for (long r = 0; r < reps; ++r)
    for (size_t k = 0; k < 512; k += 8) {
      const __m256 r0 = _mm256_loadu_ps(a + k), r1 = _mm256_loadu_ps(a + 512 + k), r2 = _mm256_loadu_ps(a + 1024 + k);
      for (int j = 0; j < 4; ++j) {
        const __m256 v = _mm256_loadu_ps(b + j * 512 + k);
        acc[j] = _mm256_fmadd_ps(r0, v, acc[j]);
        acc[4 + j] = _mm256_fmadd_ps(r1, v, acc[4 + j]);
        acc[8 + j] = _mm256_fmadd_ps(r2, v, acc[8 + j]);
      }
    }
  float out[8], s = 0;
  for (auto& x : acc) {
    _mm256_storeu_ps(out, x);
    for (float y : out) s += y;
  }
  return s;
}

double peak_multiply_adds(unsigned threads) {
  const std::vector<float> a(3 * 512, 1e-3f), b(4 * 512, 1e-3f);
  const long reps = 100000;
  std::atomic<float> sink{0};
  const auto t0 = Clock::now();
  parallel_for(threads, threads, [&](size_t, unsigned) { sink = sink + fma_loop(a.data(), b.data(), reps); });
  return double(threads) * double(reps) * 12 * 512 / seconds_since(t0);
}

std::string random_words(std::mt19937& rng, size_t count) {
  static const char* kWords[] = {"report", "budget", "meeting", "project", "quarter", "summary", "plan",
                                 "review", "design",  "data",    "system",  "user",    "team",    "goal",
                                 "result", "change",  "market",  "sales",   "growth",  "risk"};
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
    if (rng() % 7 == 0) s += std::to_string(rng() % 1000);
  }
  return s;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  for_each_white_space_token(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

void verdict(const char* what, bool pass) { std::printf("VERDICT %-52s %s\n", what, pass ? "PASS" : "FAIL"); }

}  // namespace

int main(int argc, char** argv) {
  fs::path work = fs::temp_directory_path() / "kolvanet-bench-dedup-semantic";
  size_t count = 100000, reference_count = 20000, docs = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (a == "--reference" && i + 1 < argc) reference_count = std::stoul(argv[++i]);
    else if (a == "--docs" && i + 1 < argc) docs = std::stoul(argv[++i]);
    else work = a;
  }
  const unsigned threads = pool_thread_count();
  std::printf("pool threads: %u (of %u processors)\n", threads, available_cpus());

  // ---- Semantic layer ----
  std::printf("\n== semantic: %zu synthetic embeddings ==\n", count);
  const auto all = make_embeddings(count, 1);
  const std::vector<std::vector<float>> first(all.begin(), all.begin() + ptrdiff_t(std::min(reference_count, count)));

  auto t = Clock::now();
  const SemanticClustering naive = cluster_semantic_reference(first);
  const double naive_s = seconds_since(t);
  t = Clock::now();
  double cpu = bench::cpu_seconds(RUSAGE_SELF);
  const SemanticClustering ours_small = cluster_semantic(first, threads);
  const double ours_small_s = seconds_since(t);
  const double ours_small_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu;
  const bool identical = naive.clusters == ours_small.clusters && naive.comparisons == ours_small.comparisons;
  size_t members = 0;
  for (const auto& c : naive.clusters) members += c.size();
  std::printf("%zu embeddings: naive in-order %8.2f s, ours %6.2f s (x%.1f; CPU %.2f s); %zu groups, %zu members, "
              "%llu comparisons\n",
              first.size(), naive_s, ours_small_s, naive_s / ours_small_s, ours_small_cpu, naive.clusters.size(),
              members, (unsigned long long)naive.comparisons);
  verdict("semantic groups identical to the naive reference", identical);

  // The whole layer at the full count: the embeddings stored in a catalogue as the AI engine stores
  // them, read back, clustered and made into groups.
  const fs::path catalogue = work / "catalogue";
  fs::remove_all(catalogue);
  std::shared_ptr<Database> db = Database::open(catalogue);
  {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      for (size_t i = 0; i < all.size(); ++i) {
        const std::string path = "/bench/pictures/IMG_" + std::to_string(100000 + i) + ".jpg";
        auto st = w->prepare(
            "INSERT INTO files (file_path, file_name, file_size, file_type, source, embedding, embedding_status) "
            "VALUES (?1, ?2, ?3, 'image', 'C盘', ?4, 'done')");
        st.bind(1, path).bind(2, fs::path(path).filename().string()).bind(3, int64_t(3000000 + i));
        st.bind_blob(4, all[i].data(), all[i].size() * 4);  // little-endian floats on this machine
        st.run();
      }
    });
  }
  double loaded_at = 0;
  DedupProgressSink sink = [&](DedupProgress p) {
    if (p.phase == "comparing" && loaded_at == 0) loaded_at = seconds_since(t);
  };
  KeepScorer keep;
  LayerIssues issues;
  const std::vector<std::string> sources;
  DedupLayerContext ctx{*db, sources, sink, keep, issues};
  t = Clock::now();
  cpu = bench::cpu_seconds(RUSAGE_SELF);
  const std::vector<DedupGroup> groups = detect_semantic_duplicates(ctx);
  const double ours_s = seconds_since(t);
  const double ours_cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu;
  const double rate = peak_multiply_adds(threads);
  const double floor_s = double(count) * double(count - 1) / 2 * 512 / rate;
  std::printf("%zu pictures, the whole layer: %.2f s (loading %.2f s; CPU %.2f s over %u threads, %.0f%% of the wall "
              "time on CPU); %zu groups\n",
              count, ours_s, loaded_at, ours_cpu, threads, 100.0 * ours_cpu / (ours_s * threads), groups.size());
  std::printf("brute force: every pair's 512 multiply-adds at this machine's measured peak (%.1f G/s on %u threads) "
              "takes %.2f s; ours / brute force = %.2f\n",
              rate / 1e9, threads, floor_s, ours_s / floor_s);
  db.reset();
  fs::remove_all(catalogue);
  verdict("semantic layer at the full count under 30 s", ours_s < 30.0);

  // ---- Document text ----
  std::printf("\n== documents: %zu generated files ==\n", docs);
  const fs::path dir = work / "docs";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937 rng(5);
  std::vector<fs::path> pdfs, files;
  uint64_t bytes = 0;
  for (size_t i = 0; i < docs; ++i) {
    const bool pdf = i % 2 == 1;
    const fs::path p = dir / ("doc" + std::to_string(i) + (pdf ? ".pdf" : ".docx"));
    std::string content;
    if (pdf) {
      std::vector<std::vector<std::string>> pages(3);
      for (auto& page : pages)
        for (int l = 0; l < 40; ++l) page.push_back(random_words(rng, 10));
      content = test::make_pdf(pages);
      pdfs.push_back(p);
    } else {
      std::vector<std::string> paragraphs;
      for (int l = 0; l < 120; ++l) paragraphs.push_back(random_words(rng, 10));
      content = test::make_zip({{"[Content_Types].xml", "<Types/>", test::ZipMethod::Deflate},
                                {"word/document.xml", test::word_document_xml(paragraphs), test::ZipMethod::Deflate}});
    }
    std::ofstream(p, std::ios::binary) << content;
    bytes += content.size();
    files.push_back(p);
  }
  std::printf("generated %zu docx and %zu PDF files, %.1f MiB\n", files.size() - pdfs.size(), pdfs.size(),
              double(bytes) / (1 << 20));
  // Warm the page cache for both sides.
  std::system(("cat " + quoted(dir) + "/* > /dev/null").c_str());

  auto extract_all = [&](const std::vector<fs::path>& list, unsigned n_threads, std::vector<std::string>* texts) {
    std::vector<std::string> out(list.size());
    const auto t0 = Clock::now();
    parallel_for(list.size(), n_threads, [&](size_t i, unsigned) {
      out[i] = extract_document_text(list[i], list[i].extension().string().substr(1), [](DocumentIssue) {});
    });
    const double s = seconds_since(t0);
    if (texts) *texts = std::move(out);
    return s;
  };
  std::vector<std::string> pdf_texts;
  const double ours_all_s = extract_all(files, threads, nullptr);
  const double ours_pdf_s = extract_all(pdfs, threads, &pdf_texts);
  const double ours_pdf_1_s = extract_all(pdfs, 1, nullptr);

  const fs::path list = work / "pdfs.txt";
  {
    std::ofstream l(list);
    for (const auto& p : pdfs) l << p.string() << '\0';
  }
  t = Clock::now();
  std::system(("xargs -0 -P " + std::to_string(threads) + " -I{} pdftotext -q {} {}.txt < " + quoted(list)).c_str());
  const double pdftotext_s = seconds_since(t);
  t = Clock::now();
  std::system(("xargs -0 -P 1 -I{} pdftotext -q {} /dev/null < " + quoted(list)).c_str());
  const double pdftotext_1_s = seconds_since(t);
  size_t agree = 0;
  for (size_t i = 0; i < pdfs.size(); ++i) {
    std::ifstream in(pdfs[i].string() + ".txt");
    const std::string reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    agree += words_of(reference) == words_of(pdf_texts[i]);
  }
  std::printf("all %zu files, ours on %u threads: %.3f s (%.0f files/s)\n", files.size(), threads, ours_all_s,
              double(files.size()) / ours_all_s);
  std::printf("%zu PDFs, %u threads: ours %.3f s, pdftotext %.3f s: ours / pdftotext = %.2f\n", pdfs.size(), threads,
              ours_pdf_s, pdftotext_s, ours_pdf_s / pdftotext_s);
  std::printf("%zu PDFs, 1 thread:  ours %.3f s, pdftotext %.3f s: ours / pdftotext = %.2f\n", pdfs.size(),
              ours_pdf_1_s, pdftotext_1_s, ours_pdf_1_s / pdftotext_1_s);
  std::printf("PDFs whose words equal pdftotext's: %zu of %zu\n", agree, pdfs.size());
  verdict("PDF text extraction no slower than pdftotext (pool)", ours_pdf_s <= pdftotext_s);
  verdict("PDF text extraction no slower than pdftotext (1 thread)", ours_pdf_1_s <= pdftotext_1_s);
  verdict("PDF words equal pdftotext's", agree == pdfs.size());
  fs::remove_all(dir);
  return 0;
}
