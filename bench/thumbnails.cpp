// Thumbnail speed, side by side with libvips in the same run.
//
//   bench_thumbnails [WORK_DIR] [--count N] [--ours-only]
//
// Generates N (default 200) JPEGs of 4000 x 3000 with our encoder, plus a few PNG and WebP pictures
// (ImageMagick) and videos (ffmpeg); times `vipsthumbnail --size 300` over the JPEGs with as many
// single-threaded processes as our pool has threads, then our thumbnail building over the same files
// on our pool; prints the ratio (ours ÷ vips; target ≤ 0.45) and the latency of get_thumbnail for a
// cached path through the dispatcher (target p99 < 1 ms). --ours-only times our JPEG round alone, once
// (for a profiler).
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "commands/dispatcher.h"
#include "db/database.h"
#include "platform/image_codec.h"
#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_pool.h"
#include "thumbnail/thumbnail_requests.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::quoted;
using bench::run;

namespace {

void parallel_for(size_t count, size_t threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < count;) fn(i);
    });
  for (auto& t : pool) t.join();
}

// Runs a command and answers whether it succeeded; its error output is added to `errors`.
bool run_keeping_errors(const std::string& cmd, std::string& errors, std::mutex& m) {
  FILE* p = ::popen((cmd + " 2>&1 >/dev/null").c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const bool ok = ::pclose(p) == 0;
  std::lock_guard lock(m);
  if (!ok && errors.size() < 2000) errors += out;
  return ok;
}

// vipsthumbnail over the files: `threads` processes, each single-threaded, each on its share. A
// failure answers -1 with vips' own error text in `errors`.
double time_vips(const std::vector<fs::path>& files, size_t threads, const fs::path& out_dir, std::string& errors) {
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  std::vector<std::string> commands(threads, "VIPS_CONCURRENCY=1 vipsthumbnail --size 300 -o " +
                                                 quoted(out_dir / "%s.jpg[Q=75]"));
  for (size_t i = 0; i < files.size(); ++i) commands[i % threads] += " " + quoted(files[i]);
  const auto start = Clock::now();
  std::atomic<bool> ok{true};
  std::mutex m;
  parallel_for(threads, threads, [&](size_t i) {
    if (!run_keeping_errors(commands[i], errors, m)) ok = false;
  });
  const double t = seconds_since(start);
  return ok ? t : -1;
}

// Our builders over the files on a pool of `threads` threads, with an empty cache.
double time_ours(const std::vector<fs::path>& files, size_t threads, const fs::path& cache_dir, bool videos,
                 size_t* made) {
  fs::remove_all(cache_dir);
  ThumbnailManager manager(cache_dir);
  std::atomic<size_t> count{0};
  ThumbnailPool pool(threads);
  const auto start = Clock::now();
  for (const auto& f : files)
    pool.submit([&, f] {
      const bool ok = videos ? shell_thumbnail(manager, f.string()).has_value()
                             : thumbnail_from_file(manager, f.string()).has_value();
      if (ok) ++count;
    });
  pool.wait_idle();
  const double t = seconds_since(start);
  *made = count;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  size_t count = 200;
  bool ours_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--count" && i + 1 < argc) count = std::stoul(argv[++i]);
    else if (a == "--ours-only") ours_only = true;
    else work = a;
  }
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  // vipsthumbnail takes a relative output name as relative to each input's folder: every path given
  // to it is absolute.
  work = fs::absolute(work);
  const size_t threads = thumbnail_thread_count();
  std::printf("work folder %s, %zu threads\n", work.c_str(), threads);
  const bool have_vips = run("command -v vipsthumbnail"), have_convert = run("command -v convert"),
             have_ffmpeg = run("command -v ffmpeg");

  // ---- Inputs (kept between runs in the same work folder) ----
  const fs::path photos = work / "photos";
  fs::create_directories(photos);
  std::vector<fs::path> jpegs;
  for (size_t i = 0; i < count; ++i) jpegs.push_back(photos / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
  auto t0 = Clock::now();
  parallel_for(count, std::thread::hardware_concurrency(), [&](size_t i) {
    if (fs::exists(jpegs[i])) return;
    const std::string bytes = bench::make_photo(int(i));
    FILE* f = std::fopen(jpegs[i].c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  });
  uintmax_t total = 0;
  for (const auto& f : jpegs) total += fs::file_size(f);
  std::printf("%zu JPEGs of 4000x3000, %.0f MB, ready in %.1f s\n", count, double(total) / 1e6, seconds_since(t0));

  if (ours_only) {
    size_t made = 0;
    const double t = time_ours(jpegs, threads, work / "thumbs", false, &made);
    std::printf("JPEG 12 MP x %zu: ours %.2f s, %zu made (load average %.1f)\n", count, t, made, bench::load_average());
    return 0;
  }

  std::vector<fs::path> others, videos;
  if (have_convert) {
    for (int i = 0; i < 4; ++i) {
      const fs::path png = photos / ("P" + std::to_string(i) + ".png"), webp = photos / ("W" + std::to_string(i) + ".webp");
      if (!fs::exists(png)) run("convert " + quoted(jpegs[size_t(i) % count]) + " -resize 50% " + quoted(png));
      if (!fs::exists(webp)) run("convert " + quoted(jpegs[size_t(i) % count]) + " -quality 85 " + quoted(webp));
      if (fs::exists(png)) others.push_back(png);
      if (fs::exists(webp)) others.push_back(webp);
    }
  }
  if (have_ffmpeg) {
    for (int i = 0; i < 4; ++i) {
      const fs::path v = photos / ("V" + std::to_string(i) + ".mp4");
      if (!fs::exists(v))
        run("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 -c:v libx264 -preset veryfast -g 60 "
            "-pix_fmt yuv420p " + quoted(v));
      if (fs::exists(v)) videos.push_back(v);
    }
  }

  // ---- Side by side: two rounds each, alternating; the better round counts ----
  double vips = 1e9, ours = 1e9;
  size_t made = 0;
  std::string vips_errors;
  for (int round = 0; round < 2; ++round) {
    if (have_vips) {
      const double v = time_vips(jpegs, threads, work / "vips-out", vips_errors);
      if (v > 0) vips = std::min(vips, v);
    }
    ours = std::min(ours, time_ours(jpegs, threads, work / "thumbs", false, &made));
  }
  std::printf("JPEG 12 MP x %zu: ours %.2f s (%.1f ms per picture per thread, %zu made)\n", count, ours,
              1000.0 * ours * double(threads) / double(count), made);
  if (have_vips && vips < 1e9)
    std::printf("JPEG 12 MP x %zu: vipsthumbnail %.2f s\nratio ours/vips = %.2f (target <= 0.45): %s (load average %.1f)\n",
                count, vips, ours / vips, bench::verdict(ours / vips <= 0.45), bench::load_average());
  else if (!have_vips)
    std::printf("vipsthumbnail not available: no ratio\n");
  else
    std::printf("vipsthumbnail failed, no ratio; its error:\n%s\n", vips_errors.c_str());

  if (!others.empty()) {
    size_t m = 0;
    const double o = time_ours(others, threads, work / "thumbs-other", false, &m);
    std::printf("PNG/WebP (%zu files, 2000x1500 and 4000x3000): ours %.2f s, %zu made", others.size(), o, m);
    std::string errors;
    if (have_vips) std::printf("; vipsthumbnail %.2f s", time_vips(others, threads, work / "vips-other", errors));
    std::printf("\n");
  }
  if (!videos.empty()) {
    size_t m = 0;
    const double v = time_ours(videos, threads, work / "thumbs-video", true, &m);
    std::printf("video 1080p x %zu: ours %.2f s (%.0f ms each), %zu made\n", videos.size(), v,
                1000.0 * v * double(std::min(threads, videos.size())) / double(videos.size()), m);
  }

  // ---- Cached get_thumbnail through the dispatcher ----
  auto db = std::shared_ptr<Database>(Database::open(work / "data"));
  {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      for (const auto& f : jpegs)
        w->execute(
            "INSERT OR IGNORE INTO files (file_path, file_name, file_size, file_type, source) VALUES (?1, ?2, 1, "
            "'image', 'C盘')",
            f.string(), f.filename().string());
    });
  }
  auto core = std::make_shared<AppCore>();
  core->state.put<Database>(db);
  core->state.put<ThumbnailManager>(std::make_shared<ThumbnailManager>(work / "thumbs"));
  Dispatcher dispatcher(command_table(), AppHandle(core));
  std::vector<double> micros;
  size_t answered = 0;
  for (int rep = 0; rep < 50; ++rep) {
    for (const auto& f : jpegs) {
      const CallArgs args = CallArgs::parse("{\"filePath\":" + to_json(f.string()) + "}");
      const auto start = Clock::now();
      dispatcher.invoke_inline("get_thumbnail", args, [&](bool ok, std::string json) {
        if (ok && json.size() > 4) ++answered;
      });
      micros.push_back(seconds_since(start) * 1e6);
    }
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, size_t(p * double(micros.size())))]; };
  std::printf("cached get_thumbnail: %zu calls, %zu answered with a picture, p50 %.0f us, p99 %.0f us (target < 1000)\n",
              micros.size(), answered, pct(0.5), pct(0.99));
  return 0;
}
