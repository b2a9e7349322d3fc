// The whole duplicate analysis (all six layers) over a generated library, twice in one run of the
// program, as a person with a large photo library would use it.
//
//   bench_dedup_library [--photos N] [--videos N] [--documents N] [--cache DIR] [--keep] [--make-only]
//
// --make-only generates the library and stops, so that the measured run can be taken apart from it.
//
// Defaults are the full library: 100,000 photos of 1–12 megapixels (JPEG, one in twenty PNG and one in
// twenty HEIC, the last two kept at 1–3 megapixels), 5 % of them with a planted copy (a byte copy named
// like a copy, a web export at half size, a chat-program copy at a third, a re-encode at low quality),
// 2,000 short videos (5 % re-encoded at half size) and 10,000 documents (text, Markdown, HTML, PDF and
// Word; 5 % with an identical or a lightly edited copy). Generated once into a cache folder (about
// 30 GB at full size: pass smaller counts on a busy or small machine; the figures are then also
// projected to the full library by each layer's rate). Pictures are catalogued with synthetic
// 512-value embeddings, copies near their originals, so that the semantic layer has work.
//
// Prints the time of each layer, the whole analysis against 5 minutes (projected at reduced size), the
// peak memory against 1.5 GB, the longest pause between progress events against 5 s, and the second
// analysis against 10 % of the first, each with MEETS or MISSES.
#include <png.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../tests/dedup/document_fixtures.h"
#include "ai/embedding.h"
#include "base/app_handle.h"
#include "dedup/dedup_state.h"
#include "base/parallel.h"
#include "base/local_time.h"
#include "bench_util.h"
#include "db/database.h"
#include "dedup/document_layer.h"
#include "dedup/dedup_run.h"
#include "dedup/phash_layer.h"
#include "dedup/video_signature.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "platform/image_codec.h"
#include "platform/resize.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::verdict;

namespace {

constexpr size_t kFullPhotos = 100000, kFullVideos = 2000, kFullDocuments = 10000;

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  return x ^ (x >> 16);
}

// ---- Photos ----

// A photo-like picture: a smooth field of three octaves of value noise under a colour gradient, a few
// flat shapes and light sensor noise. Cheap to make at 12 megapixels and about 0.4 bytes per pixel
// as a JPEG at quality 88.
Image make_picture(uint32_t seed, int w, int h) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  struct Octave {
    int cols, rows;
    float amp;
    std::vector<float> v;
  };
  std::vector<Octave> octaves;
  for (int k = 0; k < 3; ++k) {
    Octave o{(8 << (2 * k)) + 2, (6 << (2 * k)) + 2, 60.f / float(1 << k), {}};
    o.v.resize(size_t(o.cols) * size_t(o.rows));
    for (float& x : o.v) x = u(rng) * 2 - 1;
    octaves.push_back(std::move(o));
  }
  float c0[3], c1[3];
  for (int k = 0; k < 3; ++k) c0[k] = 40 + 170 * u(rng), c1[k] = 40 + 170 * u(rng);
  struct Disc {
    float x, y, r2, c[3];
  };
  std::vector<Disc> discs(2 + rng() % 4);
  for (auto& d : discs) {
    d = {u(rng) * float(w), u(rng) * float(h), std::pow((0.05f + 0.2f * u(rng)) * float(std::min(w, h)), 2.f), {}};
    for (float& c : d.c) c = 255 * u(rng);
  }
  Image img(w, h, 3);
  std::vector<float> field(static_cast<size_t>(w));
  uint32_t noise = seed | 1;
  for (int y = 0; y < h; ++y) {
    std::fill(field.begin(), field.end(), 0.f);
    for (const auto& o : octaves) {
      const float fy = float(y) / float(h) * float(o.rows - 2);
      const int iy = int(fy);
      const float ty = fy - float(iy);
      for (int x = 0; x < w; ++x) {
        const float fx = float(x) / float(w) * float(o.cols - 2);
        const int ix = int(fx);
        const float tx = fx - float(ix);
        const float* r0 = &o.v[size_t(iy) * size_t(o.cols) + size_t(ix)];
        const float* r1 = r0 + o.cols;
        const float top = r0[0] + (r0[1] - r0[0]) * tx, bottom = r1[0] + (r1[1] - r1[0]) * tx;
        field[size_t(x)] += o.amp * (top + (bottom - top) * ty);
      }
    }
    uint8_t* row = img.row(y);
    const float t = float(y) / float(h);
    for (int x = 0; x < w; ++x) {
      float px[3];
      for (int k = 0; k < 3; ++k) px[k] = c0[k] + (c1[k] - c0[k]) * t + field[size_t(x)];
      for (const auto& d : discs) {
        const float dx = float(x) - d.x, dy = float(y) - d.y;
        if (dx * dx + dy * dy < d.r2)
          for (int k = 0; k < 3; ++k) px[k] = d.c[k] + 0.3f * field[size_t(x)];
      }
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      const float n = float(int(noise & 7) - 4);
      for (int k = 0; k < 3; ++k) row[3 * x + k] = uint8_t(std::clamp(px[k] + n, 0.f, 255.f));
    }
  }
  return img;
}

bool write_png(const fs::path& path, const Image& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, uint32_t(img.width), uint32_t(img.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < img.height; ++y) png_write_row(png, const_cast<uint8_t*>(img.row(y)));
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return ok;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << bytes;
  fs::rename(part, path);
}

// Photo i: its name, and what it is.
struct PhotoPlan {
  std::string name;
  int width, height;
  char kind;  // 'j' JPEG, 'p' PNG, 'h' HEIC
};

PhotoPlan photo_plan(size_t i) {
  const uint32_t r = mix(uint32_t(i) + 1);
  const char kind = i % 20 == 7 ? 'p' : i % 20 == 13 ? 'h' : 'j';
  const double mp = kind == 'j' ? 1 + double(r % 12) : 1 + double(r % 3);
  const bool portrait = (r >> 8) % 4 == 0;
  int w = int(std::sqrt(mp * 1e6 * 4 / 3)), h = int(mp * 1e6 / w);
  if (portrait) std::swap(w, h);
  char name[48];
  std::snprintf(name, sizeof name, "IMG_%06zu.%s", i, kind == 'j' ? "jpg" : kind == 'p' ? "png" : "heic");
  return {name, w, h, kind};
}

bool make_photo_file(const fs::path& dir, size_t i) {
  const PhotoPlan p = photo_plan(i);
  const fs::path path = dir / p.name;
  if (fs::exists(path)) return true;
  const Image img = make_picture(uint32_t(i) * 2654435761u + 3, p.width, p.height);
  if (p.kind == 'j') {
    write_bytes(path, encode_jpeg(img, 88).value());
    return true;
  }
  const fs::path png = dir / ("part_" + std::to_string(i) + ".png");
  if (!write_png(png, img)) return false;
  bool ok = true;
  if (p.kind == 'p') fs::rename(png, path);
  else {
    ok = bench::run("heif-enc -q 60 " + bench::quoted(png) + " -o " + bench::quoted(path.string() + ".part.heic")) &&
         (fs::rename(path.string() + ".part.heic", path), true);
    fs::remove(png);
  }
  return ok;
}

// The planted copy of photo i (every twentieth): a byte copy named like one, a web export at half
// size, a chat-program copy at a third, or a re-encode at low quality.
bool make_photo_copy(const fs::path& dir, size_t i) {
  const PhotoPlan p = photo_plan(i);
  const int kind = int((i / 20) % 4);
  const fs::path original = dir / p.name;
  const std::string stem = p.name.substr(0, p.name.rfind('.'));
  const fs::path copy = dir / (kind == 0 ? stem + " (1)" + p.name.substr(p.name.rfind('.'))
                                         : "copy_" + stem + ".jpg");
  if (fs::exists(copy)) return true;
  if (kind == 0) {
    fs::copy_file(original, copy);
    return true;
  }
  auto img = decode_image_file(original, image_format_from_extension(original.native()));
  if (!img) return false;
  const double scale = kind == 1 ? 0.5 : kind == 2 ? 0.33 : 1.0;
  const Image small = scale < 1 ? resize_lanczos3(drop_alpha(std::move(*img)), std::max(1, int(p.width * scale)),
                                                  std::max(1, int(p.height * scale)))
                                : drop_alpha(std::move(*img));
  write_bytes(copy, encode_jpeg(small, kind == 3 ? 55 : 75).value());
  return true;
}

// ---- Videos ----

// Clip i: 3–8 seconds at 320 × 240 of one of ffmpeg's generated scenes, each with its own seed; every
// twentieth has a copy re-encoded at half size.
std::string clip_make(size_t i) {
  const uint32_t r = mix(uint32_t(i) + 77);
  const int seconds = 3 + int(r % 6);
  std::string source;
  switch (r % 3) {
    case 0: source = "life=s=320x240:rate=10:seed=" + std::to_string(r % 100000) + ":mold=10:life_color=#" +
                     std::to_string(100000 + r % 800000); break;
    case 1: source = "mandelbrot=s=320x240:rate=10:start_scale=" + std::to_string(2 + (r >> 4) % 5) +
                     ":end_scale=0.0" + std::to_string(1 + (r >> 8) % 9) + ":start_x=-0.74" + std::to_string((r >> 12) % 100);
      break;
    default: source = "cellauto=s=320x240:rate=10:rule=" + std::to_string(18 + (r >> 5) % 200) +
                      ":random_seed=" + std::to_string(r % 100000);
  }
  return "-f lavfi -i " + bench::quoted(source) + " -t " + std::to_string(seconds) + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -crf 26";
}

// ---- Documents ----

std::string words_text(uint32_t seed, size_t words) {
  static const char* vocabulary[] = {"report", "budget", "meeting", "project", "annual", "summary", "travel", "photo",
                                     "family", "invoice", "contract", "quarter", "growth", "design", "review", "notes",
                                     "school", "garden", "recipe", "holiday", "letter", "account", "payment", "plan"};
  std::mt19937 rng(seed);
  std::string out;
  for (size_t k = 0; k < words; ++k) {
    out += vocabulary[rng() % 24];
    out += std::to_string(rng() % 1000);
    out += k % 12 == 11 ? "\n" : " ";
  }
  return out;
}

// Document i (and its copy for every twentieth): text, Markdown, HTML, PDF or Word, 12–40 KB.
void make_document(const fs::path& dir, size_t i) {
  const uint32_t r = mix(uint32_t(i) + 991);
  const size_t words = 1200 + r % 2400;
  const std::string text = words_text(r, words);
  const char* exts[] = {"txt", "md", "html", "pdf", "docx"};
  const std::string ext = exts[i % 5];
  auto body = [&](const std::string& t) -> std::string {
    if (ext == "html") return "<html><body><p>" + t + "</p></body></html>";
    if (ext == "pdf") {
      std::vector<std::vector<std::string>> pages(1);
      size_t at = 0;
      while (at < t.size()) {
        const size_t end = std::min(t.size(), t.find('\n', at) == std::string::npos ? t.size() : t.find('\n', at));
        if (pages.back().size() == 45) pages.emplace_back();
        pages.back().push_back(t.substr(at, end - at));
        at = end + 1;
      }
      return test::make_pdf(pages);
    }
    if (ext == "docx") {
      // With a thumbnail of incompressible bytes, as saved packages have, so that it is over 10 KB.
      std::string thumbnail(12000, '\0');
      std::mt19937 bytes(r);
      for (char& c : thumbnail) c = char(bytes());
      return test::make_deflate_zip({{"[Content_Types].xml", "<Types/>", test::ZipMethod::Deflate},
                                     {"word/document.xml", test::word_document_xml({t}), test::ZipMethod::Deflate},
                                     {"docProps/thumbnail.jpeg", thumbnail, test::ZipMethod::Deflate}});
    }
    return t;
  };
  char name[48];
  std::snprintf(name, sizeof name, "doc_%06zu.%s", i, ext.c_str());
  if (!fs::exists(dir / name)) write_bytes(dir / name, body(text));
  if (i % 20) return;
  std::snprintf(name, sizeof name, "doc_%06zu_v2.%s", i, ext.c_str());
  if (fs::exists(dir / name)) return;
  std::string edited = text;
  if ((i / 20) % 2) edited.replace(edited.find(' '), 1, " draft ");  // a light edit: a near text
  write_bytes(dir / name, body(edited));
}

// ---- The library and its catalogue ----

struct Library {
  fs::path photos, videos, documents;
};

bool make_library(const fs::path& root, size_t photos, size_t videos, size_t documents, unsigned threads) {
  const fs::path done = root / "done";
  if (fs::exists(done)) return true;
  Library lib{root / "photos", root / "videos", root / "documents"};
  for (const auto& d : {lib.photos, lib.videos, lib.documents}) fs::create_directories(d);
  const auto start = Clock::now();
  std::printf("generating %zu photos, %zu videos and %zu documents into %s ...\n", photos, videos, documents,
              root.c_str());
  std::fflush(stdout);
  std::atomic<bool> ok{true};
  std::atomic<size_t> made{0};
  parallel_for(photos, threads, [&](size_t i, unsigned) {
    if (!make_photo_file(lib.photos, i) || (i % 20 == 0 && !make_photo_copy(lib.photos, i))) ok = false;
    if (++made % 1000 == 0) std::printf("  %zu photos (%.0f s)\n", made.load(), seconds_since(start)), std::fflush(stdout);
  });
  parallel_for(videos, threads, [&](size_t i, unsigned) {
    char name[32];
    std::snprintf(name, sizeof name, "clip_%05zu.mp4", i);
    const fs::path clip = lib.videos / name;
    if (!fs::exists(clip) && !bench::run("ffmpeg -v error -y -threads 1 " + clip_make(i) + " " + bench::quoted(clip)))
      ok = false;
    if (i % 20) return;
    std::snprintf(name, sizeof name, "clip_%05zu_small.mp4", i);
    const fs::path copy = lib.videos / name;
    if (!fs::exists(copy) && !bench::run("ffmpeg -v error -y -threads 1 -i " + bench::quoted(clip) +
                                         " -vf scale=160:120 -c:v libx264 -preset ultrafast -crf 30 " + bench::quoted(copy)))
      ok = false;
  });
  parallel_for(documents, threads, [&](size_t i, unsigned) { make_document(lib.documents, i); });
  if (!ok) return false;
  std::ofstream(done) << "ok\n";
  std::printf("generated in %.0f s\n", seconds_since(start));
  return true;
}

std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> n(0.f, 1.f);
  std::vector<float> v(512);
  float s = 0;
  for (float& x : v) x = n(rng), s += x * x;
  for (float& x : v) x /= std::sqrt(s);
  return v;
}

// Catalogues every file of the library as a scan would; pictures get an embedding (copies one near
// their original's). Answers the number of rows.
size_t catalogue_library(Database& db, const fs::path& root) {
  std::map<std::string, std::vector<float>> embedding_of;  // photo stem → its embedding
  std::mt19937 rng(5);
  size_t rows = 0;
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    std::vector<fs::path> files;
    for (const char* sub : {"photos", "videos", "documents"})
      for (const auto& e : fs::directory_iterator(root / sub))
        if (e.is_regular_file() && e.path().filename().string().rfind("part_", 0) != 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string folder = f.parent_path().filename().string();
      const std::string type = folder == "photos" ? "image" : folder == "videos" ? "video" : "document";
      struct stat st {};
      ::stat(f.c_str(), &st);
      std::optional<std::string> blob;
      if (type == "image") {
        std::string stem = f.stem().string();
        if (stem.rfind("copy_", 0) == 0) stem = stem.substr(5);
        if (auto at = stem.find(" (1)"); at != std::string::npos) stem = stem.substr(0, at);
        auto [it, fresh] = embedding_of.try_emplace(stem);
        if (fresh) it->second = unit_vector(rng);
        std::vector<float> v = it->second;
        if (!fresh) {
          std::normal_distribution<float> n(0.f, 0.004f);
          for (float& x : v) x += n(rng);
        }
        blob = embedding_to_blob(v);
      }
      // The embedding as a blob, as the embedding worker stores it (the semantic layer reads blobs only).
      auto ins = w->prepare(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at, embedding, "
          "embedding_status) VALUES (?1, ?2, ?3, ?4, 'C盘', 'local', ?5, ?6, ?7)");
      ins.bind(1, f.string()).bind(2, f.filename().string()).bind(3, int64_t(st.st_size)).bind(4, type);
      ins.bind(5, local_time_text(st.st_mtim.tv_sec));
      if (blob) ins.bind_blob(6, blob->data(), blob->size()).bind(7, "done");
      else ins.bind(6, nullptr).bind(7, nullptr);
      ins.run();
      ++rows;
    }
  });
  return rows;
}

// Processor seconds of this process and of the reader processes it waited for.
double process_cpu() { return bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN); }

// Records the analysis' events with their times.
class Recorder : public EventSink {
 public:
  void deliver(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload, Clock::now(), process_cpu()});
  }
  struct Event {
    std::string name, payload;
    Clock::time_point at;
    double cpu;  // processor seconds of this process so far
  };
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

struct Analysis {
  double seconds = 0, longest_pause = 0, peak_mib = 0;
  std::string longest_pause_at;
  std::vector<std::pair<std::string, double>> layers;  // key, seconds
  std::map<std::string, double> cpu;                   // key, processor seconds
  std::map<std::string, size_t> groups;
};

std::string json_text(const std::string& payload, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  const size_t at = payload.find(tag);
  if (at == std::string::npos) return {};
  size_t from = at + tag.size(), to = from;
  if (payload[from] == '"') to = payload.find('"', ++from);
  else
    while (to < payload.size() && payload[to] != ',' && payload[to] != '}') ++to;
  return payload.substr(from, to - from);
}

Analysis analyse(const AppHandle& app, Recorder& recorder) {
  recorder.take();
  bench::reset_peak_rss();
  Analysis a;
  const double cpu_start = process_cpu();
  const auto start = Clock::now();
  dedup_state(app).running = true;
  dedup_worker(app, {}, dedup_layer_table());
  a.seconds = seconds_since(start);
  a.peak_mib = double(bench::status_kib("VmHWM:")) / 1024.0;
  Clock::time_point last = start, layer_start = start;
  double layer_cpu = cpu_start;
  for (const auto& e : recorder.take()) {
    const double pause = std::chrono::duration<double>(e.at - last).count();
    if (pause > a.longest_pause) a.longest_pause = pause, a.longest_pause_at = e.name + " " + e.payload.substr(0, 80);
    last = e.at;
    if (e.name == "dedup:complete") {
      const std::string key = json_text(e.payload, "layer");
      a.layers.push_back({key, std::chrono::duration<double>(e.at - layer_start).count()});
      a.groups[key] = size_t(std::atol(json_text(e.payload, "group_count").c_str()));
      a.cpu[key] = e.cpu - layer_cpu;
      layer_start = e.at;
      layer_cpu = e.cpu;
    } else if (e.name == "dedup:error") {
      std::printf("analysis error: %s\n", e.payload.c_str());
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  size_t photos = kFullPhotos, videos = kFullVideos, documents = kFullDocuments;
  fs::path cache;
  bool keep = false, make_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::stoul(argv[++i]);
    else if (a == "--videos" && i + 1 < argc) videos = std::stoul(argv[++i]);
    else if (a == "--documents" && i + 1 < argc) documents = std::stoul(argv[++i]);
    else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
    else if (a == "--keep") keep = true;
    else if (a == "--make-only") make_only = true;
  }
  if (cache.empty()) cache = fs::temp_directory_path() / "kolvanet-bench-library";
  const unsigned threads = pool_thread_count();
  const fs::path root =
      cache / ("library-" + std::to_string(photos) + "-" + std::to_string(videos) + "-" + std::to_string(documents));
  std::printf("library %s; %u pool threads on %u processors; load average %.1f\n", root.c_str(), threads,
              available_cpus(), bench::load_average());
  if (!bench::run("command -v ffmpeg") || !bench::run("command -v heif-enc")) {
    std::printf("ffmpeg and heif-enc are needed to make the library\n");
    return 1;
  }
  if (!make_library(root, photos, videos, documents, threads)) {
    std::printf("could not make the library\n");
    return 1;
  }
  if (make_only) return 0;

  const fs::path data = root / "data";
  fs::remove_all(data);
  replace_data_dir_for_testing(data);
  size_t rows = 0;
  {
    auto db = Database::open(data);
    rows = catalogue_library(*db, root);
  }
  auto core = std::make_shared<AppCore>();
  auto recorder = std::make_shared<Recorder>();
  core->events = recorder;
  const AppHandle app(core);
  std::printf("catalogue: %zu files\n", rows);

  // A fresh application: the likeness memos in its duplicate state start empty.
  const double cpu0 = process_cpu();
  const Analysis first = analyse(app, *recorder);
  const double cpu1 = process_cpu();
  const Analysis second = analyse(app, *recorder);
  std::printf("load average after the runs %.1f\n", bench::load_average());

  // Each layer's work grows with its own files; the projection to the full library scales each
  // layer's time by its files (the pairwise steps grow faster, but measured at 1,000,000 hashes they
  // stay a few seconds, see bench_dedup_photos), the semantic layer's by its pairs of pictures, as it
  // compares every pair (reading its vectors grows by files only: the projection is on the safe side).
  const double photo_scale = photos ? double(kFullPhotos) / double(photos) : 1;
  const double video_scale = videos ? double(kFullVideos) / double(videos) : 1;
  const double doc_scale = documents ? double(kFullDocuments) / double(documents) : 1;
  auto scale_of = [&](const std::string& key) {
    if (key == "video") return video_scale;
    if (key == "document") return doc_scale;
    if (key == "semantic") return photo_scale * photo_scale;
    if (key == "sha256" || key == "filename")
      return (double(photos) * photo_scale + double(videos) * video_scale + double(documents) * doc_scale) /
             double(std::max<size_t>(1, photos + videos + documents));
    return photo_scale;
  };
  const bool full = photos == kFullPhotos && videos == kFullVideos && documents == kFullDocuments;
  // A second projection from processor time, for a machine whose 8 cores are free: each layer's
  // processor seconds scaled to the full library, spread over the pool's threads.
  std::printf("\n%-10s %10s %10s %10s %8s %14s %14s\n", "layer", "first s", "CPU s", "second s", "groups",
              full ? "" : "projected s", "8 free cores s");
  double projected = 0, projected_free = 0;
  const unsigned free_threads = 6;  // the pool of an 8-processor machine
  for (size_t k = 0; k < first.layers.size(); ++k) {
    const auto& [key, s] = first.layers[k];
    const double again = k < second.layers.size() ? second.layers[k].second : -1;
    const double cpu = first.cpu.count(key) ? first.cpu.at(key) : 0;
    const double free_s = cpu * scale_of(key) / free_threads;
    projected += s * scale_of(key);
    projected_free += free_s;
    std::printf("%-10s %10.2f %10.2f %10.2f %8zu", key.c_str(), s, cpu, again, first.groups.at(key));
    if (!full) std::printf(" %14.1f %14.1f", s * scale_of(key), free_s);
    std::printf("\n");
  }
  std::printf("whole analysis: %.1f s (CPU %.1f s)%s", first.seconds, cpu1 - cpu0, full ? "" : "; projected to the full library ");
  if (!full) std::printf("%.0f s on this machine as loaded, %.0f s from processor time on 8 free cores", projected, projected_free);
  const double whole = full ? first.seconds : projected;
  std::printf(" (target <= 300 s on 8 cores) -> %s\n", verdict(whole <= 300));
  std::printf("peak memory: %.0f MiB (target <= 1536 MiB%s) -> %s\n", first.peak_mib,
              full ? "" : "; measured at reduced size", verdict(first.peak_mib <= 1536));
  std::printf("second analysis: %.2f s = %.1f %% of the first (target <= 10 %%) -> %s\n", second.seconds,
              100 * second.seconds / first.seconds, verdict(second.seconds <= 0.1 * first.seconds));
  std::printf("longest pause between progress events: %.2f s before \"%s\" (target <= 5 s) -> %s\n",
              first.longest_pause, first.longest_pause_at.c_str(), verdict(first.longest_pause <= 5));
  if (!keep) fs::remove_all(data);
  return 0;
}
