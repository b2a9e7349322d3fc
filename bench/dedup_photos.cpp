// Picture and video likeness, side by side with findimagedupes in the same run.
//
//   bench_dedup_photos [--photos N] [--smooth N] [--videos N] [--cache DIR] [--diagnose PAIRS] [--no-reference]
//                      [--no-bktree]
//
// Generates once, into a cache folder under the system temporary folder that later runs reuse:
// N (default 10,000) "natural" photo-like JPEGs of 1–2 megapixels (1/f texture, lit objects, sensor
// noise) and M (default 1,000) "smooth" ones (gradients, soft waves, flat shapes: a hard case for a
// gradient hash); for every tenth photo ImageMagick makes a copy resized to 35–90 % and re-encoded
// (JPEG at quality 55–90, or PNG). For each set it times findimagedupes (default threshold, one
// process) and our picture layer on a catalogue of the same files, scores both against the planted
// copies (pairwise precision and recall), reports our hashing rate per pool thread, the distances of
// the planted pairs and how recall would move with the radius. Then it times the all-pairs radius-5
// search over 10k / 100k / 1M hashes (multi-index against the BK-tree, same pairs), and runs our
// video layer on generated clips (default 200: zooms over the natural photos, moving gradients,
// Mandelbrot zooms, and re-encoded, rescaled or cut copies). Prints a verdict for every target.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "bench_util.h"
#include "db/database.h"
#include "db/sqlite.h"
#include "dedup/dedup_run.h"
#include "dedup/file_memo.h"
#include "dedup/bktree.h"
#include "dedup/phash.h"
#include "dedup/phash_layer.h"
#include "dedup/video_layer.h"
#include "dedup/video_signature.h"
#include "platform/image_codec.h"
#include "platform/resize.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::quoted;
using bench::run;
using bench::verdict;

namespace {

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// ---- Photos ----

// Value noise summed over octaves with amplitude proportional to wavelength (a 1/f spectrum, as
// natural scenes have): lattice spacings of 512 down to 4 pixels. Rendered a row at a time.
class FractalField {
 public:
  FractalField(std::mt19937& rng, int w, int h) : w_(w) {
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    float norm = 0;
    for (int spacing = 512; spacing >= 4; spacing /= 2) norm += float(spacing) / 512.f;
    for (int spacing = 512; spacing >= 4; spacing /= 2) {
      Octave o;
      o.spacing = spacing;
      o.amp = 1.6f * float(spacing) / 512.f / norm;
      o.cols = w / spacing + 2;
      o.rows = h / spacing + 2;
      o.values.resize(size_t(o.cols) * size_t(o.rows));
      for (float& v : o.values) v = u(rng);
      for (int x = 0; x < w; ++x) {
        const float f = float(x) / spacing;
        float t = f - int(f);
        o.x_index.push_back(int(f));
        o.x_weight.push_back(t * t * (3 - 2 * t));
      }
      octaves_.push_back(std::move(o));
    }
  }
  // Row y, roughly -1 … 1 per pixel.
  void row(int y, std::vector<float>& out) {
    out.assign(size_t(w_), 0.f);
    for (auto& o : octaves_) {
      const float f = float(y) / o.spacing;
      const int iy = int(f);
      float t = f - iy;
      t = t * t * (3 - 2 * t);
      line_.resize(size_t(o.cols));
      const float* r0 = &o.values[size_t(iy) * o.cols];
      for (int c = 0; c < o.cols; ++c) line_[size_t(c)] = o.amp * (r0[c] + (r0[c + o.cols] - r0[c]) * t);
      for (int x = 0; x < w_; ++x) {
        const float* v = &line_[size_t(o.x_index[size_t(x)])];
        out[size_t(x)] += v[0] + (v[1] - v[0]) * o.x_weight[size_t(x)];
      }
    }
  }

 private:
  struct Octave {
    int spacing, cols, rows;
    float amp;
    std::vector<float> values, x_weight;
    std::vector<int> x_index;
  };
  int w_;
  std::vector<Octave> octaves_;
  std::vector<float> line_;
};

// A photo-like picture of 1–2 megapixels. "natural": a scene of 1/f texture (lit by a soft
// gradient) with a few textured objects with sharp outlines and sensor noise, whose statistics are
// those of natural photos. "smooth": a two-colour gradient with soft waves and flat shapes, a
// harder case for any gradient hash (large areas whose neighbouring cells differ by a grey level or
// two).
std::string make_photo(uint32_t seed, bool natural) {
  std::mt19937 rng{seed * 2654435761u + (natural ? 17u : 29u)};
  std::uniform_real_distribution<float> u(0.f, 1.f);
  const double aspects[] = {4.0 / 3, 3.0 / 2, 16.0 / 9, 3.0 / 4, 2.0 / 3, 1.0};
  const double mp = 1.0e6 + 1.0e6 * u(rng), aspect = aspects[rng() % 6];
  const int w = int(std::sqrt(mp * aspect)), h = int(mp / w);
  float c0[3], c1[3];
  for (int k = 0; k < 3; ++k) c0[k] = 255.f * u(rng), c1[k] = 255.f * u(rng);
  const float angle = 6.2832f * u(rng), dx = std::cos(angle), dy = std::sin(angle);
  const float fx = 2.f + 8.f * u(rng), fy = 2.f + 8.f * u(rng), phase = 6.2832f * u(rng), amp = 10.f + 30.f * u(rng);
  struct Shape {
    float cx, cy, rx, ry, col[3];
    bool ellipse;
  };
  std::vector<Shape> shapes(4 + rng() % 7);
  for (auto& s : shapes) {
    s = {u(rng) * w, u(rng) * h, (0.05f + 0.3f * u(rng)) * w, (0.05f + 0.3f * u(rng)) * h, {}, rng() % 2 == 0};
    for (float& c : s.col) c = 255.f * u(rng);
  }
  std::optional<FractalField> light, tint;
  if (natural) light.emplace(rng, w, h), tint.emplace(rng, w, h);
  std::normal_distribution<float> noise(0.f, natural ? 2.f : 3.f);
  Image img(w, h, 3);
  std::vector<float> light_row, tint_row;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    const float fyv = float(y) / h;
    if (natural) light->row(y, light_row), tint->row(y, tint_row);
    for (int x = 0; x < w; ++x) {
      const float fxv = float(x) / w;
      const float t = std::clamp(0.5f + (fxv - 0.5f) * dx + (fyv - 0.5f) * dy, 0.f, 1.f);
      float px[3];
      if (natural) {
        const float l = light_row[size_t(x)], c = tint_row[size_t(x)];
        for (int k = 0; k < 3; ++k) px[k] = (c0[k] + (c1[k] - c0[k]) * t) * (0.75f + 0.25f * t) + 70.f * l + 25.f * c * (k - 1);
        for (const auto& s : shapes) {
          const float ex = (float(x) - s.cx) / s.rx, ey = (float(y) - s.cy) / s.ry;
          if (s.ellipse ? ex * ex + ey * ey < 1.f : std::abs(ex) < 1.f && std::abs(ey) < 1.f)
            for (int k = 0; k < 3; ++k) px[k] = s.col[k] * (0.8f + 0.2f * t) + 45.f * c;
        }
      } else {
        const float wave = amp * std::sin(fx * fxv * 6.2832f + phase) * std::cos(fy * fyv * 6.2832f);
        for (int k = 0; k < 3; ++k) px[k] = c0[k] + (c1[k] - c0[k]) * t + wave;
        for (const auto& s : shapes) {
          const float ex = (float(x) - s.cx) / s.rx, ey = (float(y) - s.cy) / s.ry;
          if (s.ellipse ? ex * ex + ey * ey < 1.f : std::abs(ex) < 1.f && std::abs(ey) < 1.f)
            for (int k = 0; k < 3; ++k) px[k] = s.col[k] + 0.3f * wave;
        }
      }
      const float n = noise(rng);
      for (int k = 0; k < 3; ++k) row[3 * x + k] = uint8_t(std::clamp(px[k] + n, 0.f, 255.f));
    }
  }
  return encode_jpeg(img, 85 + int(rng() % 11)).value();
}

struct PhotoSet {
  std::vector<fs::path> files;           // originals and copies
  std::set<std::pair<std::string, std::string>> planted;  // (original, copy) names, ordered
};

std::pair<std::string, std::string> ordered(std::string a, std::string b) {
  return a < b ? std::pair{a, b} : std::pair{b, a};
}

// Makes the set in `dir` unless a finished one is there (the manifest is written last).
bool make_photo_set(const fs::path& dir, size_t count, bool natural, PhotoSet& set) {
  const fs::path manifest = dir / "manifest.txt";
  if (!fs::exists(manifest)) {
    std::printf("generating %zu photos and %zu copies into %s ...\n", count, (count + 9) / 10, dir.c_str());
    std::fflush(stdout);
    fs::create_directories(dir / "photos");
    const auto start = Clock::now();
    std::atomic<bool> ok{true};
    parallel_for(count, pool_thread_count(), [&](size_t i, unsigned) {
      char name[32];
      std::snprintf(name, sizeof name, "o_%06zu.jpg", i);
      const fs::path original = dir / "photos" / name;
      if (!fs::exists(original)) {
        const std::string bytes = make_photo(uint32_t(i), natural);
        const fs::path part = original.string() + ".part";
        std::ofstream(part, std::ios::binary) << bytes;
        fs::rename(part, original);
      }
      if (i % 10) return;
      // Every tenth gets a copy: resized to 35–90 % and re-encoded (four in five as JPEG at quality
      // 55–90, one in five as PNG).
      const int k = int(i / 10);
      const int scale = 35 + (k * 37) % 56, quality = 55 + (k * 13) % 36;
      const bool png = k % 5 == 4;
      std::snprintf(name, sizeof name, "c_%06zu.%s", i, png ? "png" : "jpg");
      const fs::path copy = dir / "photos" / name;
      if (fs::exists(copy)) return;
      const fs::path part = dir / "photos" / (std::string("part_") + name);
      if (!run("convert " + quoted(original) + " -resize " + std::to_string(scale) + "% " +
               (png ? std::string() : "-quality " + std::to_string(quality) + " ") + quoted(part)))
        ok = false;
      else
        fs::rename(part, copy);
    });
    if (!ok) return false;
    std::ofstream out(manifest);
    for (size_t i = 0; i < count; i += 10) {
      char o[32], c[32];
      std::snprintf(o, sizeof o, "o_%06zu.jpg", i);
      std::snprintf(c, sizeof c, "c_%06zu.%s", i, (i / 10) % 5 == 4 ? "png" : "jpg");
      out << o << ' ' << c << '\n';
    }
    std::printf("generated in %.0f s\n", seconds_since(start));
  }
  std::ifstream in(manifest);
  std::string o, c;
  while (in >> o >> c) set.planted.insert(ordered(o, c));
  for (const auto& e : fs::directory_iterator(dir / "photos"))
    if (e.path().filename().string().rfind("part_", 0) != 0) set.files.push_back(e.path());
  std::sort(set.files.begin(), set.files.end());
  return !set.planted.empty();
}

struct Score {
  double precision = 0, recall = 0;
  size_t reported = 0, right = 0;
};

// Pairwise: every pair inside a reported group against the planted pairs.
Score score_groups(const std::vector<std::vector<std::string>>& groups,
                   const std::set<std::pair<std::string, std::string>>& planted) {
  Score s;
  for (const auto& g : groups)
    for (size_t i = 0; i < g.size(); ++i)
      for (size_t j = i + 1; j < g.size(); ++j) {
        ++s.reported;
        s.right += planted.count(ordered(g[i], g[j]));
      }
  s.precision = s.reported ? double(s.right) / double(s.reported) : 1.0;
  s.recall = planted.empty() ? 1.0 : double(s.right) / double(planted.size());
  return s;
}

// findimagedupes prints one group per line, the files separated by spaces.
std::vector<std::vector<std::string>> parse_findimagedupes(const std::string& out) {
  std::vector<std::vector<std::string>> groups;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> g;
    for (std::string w; words >> w;) g.push_back(fs::path(w).filename().string());
    if (g.size() >= 2) groups.push_back(std::move(g));
  }
  return groups;
}

// ---- All-pairs radius search ----

PHash random_hash(std::mt19937_64& rng) {
  PHash h;
  for (auto& w : h.words) w = rng();
  return h;
}

// `n` hashes: one in ten a near copy (0–8 bits flipped) of an earlier one; with `flat`, three in
// ten have a band of six grid rows without any step (all 0 bits), as pictures with a flat region do.
std::vector<PHash> synthetic_hashes(size_t n, bool flat, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<PHash> out;
  out.reserve(n);
  while (out.size() < n) {
    PHash h;
    if (out.size() > 10 && rng() % 10 == 0) {
      h = out[rng() % out.size()];
      for (int k = 0, flips = int(rng() % 9); k < flips; ++k) h.words[rng() % 8] ^= uint64_t(1) << (rng() % 64);
    } else {
      h = random_hash(rng);
      if (flat && rng() % 10 < 3) {
        // Six grid rows without any step, in both halves of the hash.
        const int first_row = int(rng() % 11);
        for (int r = first_row; r < first_row + 6; ++r)
          for (int k : {16 * r, 256 + 16 * r}) h.words[size_t(k / 64)] &= ~(uint64_t(0xFFFF) << (48 - k % 64));
      }
    }
    out.push_back(h);
  }
  return out;
}

size_t all_pairs_index(const std::vector<PHash>& hashes, uint32_t radius, double& seconds) {
  const auto start = Clock::now();
  const PHashIndex index(hashes);
  size_t pairs = 0;
  for (const auto& h : hashes) pairs += index.search(h, radius).size() - 1;
  seconds = seconds_since(start);
  return pairs / 2;
}

size_t all_pairs_bktree(const std::vector<PHash>& hashes, uint32_t radius, double& seconds) {
  const auto start = Clock::now();
  BkTree tree;
  for (size_t i = 0; i < hashes.size(); ++i) tree.insert(hashes[i], int64_t(i));
  size_t pairs = 0;
  for (const auto& h : hashes)
    for (const auto& hit : tree.search(h, radius)) pairs += hit.file_ids.size();
  seconds = seconds_since(start);
  return (pairs - hashes.size()) / 2;
}

// ---- Videos ----

struct Clip {
  std::string name, make;
};

// Originals of 4–20 s at 320 × 240: half are slow zooms over the natural photos (footage with the
// statistics of camera pictures), a quarter moving colour gradients, a quarter Mandelbrot zooms from
// different points. One original in four also gets a copy: 160 × 120 or 240 × 180 in MPEG-4 part 2,
// the same size in H.264 at a lower quality, or cut to 90 % of its length.
std::vector<Clip> clip_plan(size_t count, const fs::path& photos, std::set<std::pair<std::string, std::string>>& planted) {
  std::vector<Clip> plan;
  std::mt19937 rng(99);
  for (size_t i = 0; plan.size() < count; ++i) {
    const int seconds = 4 + int(rng() % 17);
    const unsigned s = rng();
    std::string input;
    if (i % 4 < 2) {
      char photo[32];
      std::snprintf(photo, sizeof photo, "o_%06zu.jpg", (i * 7) % 1000);
      input = "-loop 1 -framerate 10 -i " + quoted(photos / photo) +
              " -vf 'scale=960:-2,zoompan=z=1.2+0.002*on:x=iw/2-iw/zoom/2+" + std::to_string(s % 60) +
              "*on/10:y=ih/2-ih/zoom/2:d=1:s=320x240:fps=10'";
    } else if (i % 4 == 2) {
      input = "-f lavfi -i 'gradients=s=320x240:r=10:seed=" + std::to_string(s % 100000) + ":speed=0.0" +
              std::to_string(1 + s % 9) + "'";
    } else {
      input = "-f lavfi -i 'mandelbrot=s=320x240:r=10:start_x=-" + std::to_string(0.5 + (s % 1000) / 1000.0) +
              ":start_y=" + std::to_string(((s / 1000) % 1000) / 2000.0) + "'";
    }
    char name[32];
    std::snprintf(name, sizeof name, "v_%04zu.mp4", i);
    plan.push_back({name, input + " -t " + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p"});
    if (i % 4 == 0 && plan.size() < count) {
      static const char* const kCopies[] = {"-vf scale=160:120 -c:v mpeg4 -q:v 3", "-vf scale=240:180 -c:v mpeg4 -q:v 4",
                                            "-c:v libx264 -crf 32 -preset fast", "-c:v libx264 -crf 23 -t {CUT}"};
      std::string make = std::string("-i {ORIGINAL} ") + kCopies[(i / 4) % 4];
      if (auto at = make.find("{CUT}"); at != std::string::npos) make.replace(at, 5, std::to_string(seconds * 0.9));
      char copy[32];
      std::snprintf(copy, sizeof copy, "w_%04zu.mkv", i);
      plan.push_back({copy, make});
      planted.insert(ordered(name, copy));
    }
  }
  return plan;
}

// ---- Running our layers on a catalogue of the files ----

struct CatalogueRow {
  std::string path;
  int64_t size;
  std::string type;
};

struct LayerRun {
  std::vector<DedupGroup> groups;
  double seconds = 0;
};

// Catalogues the rows in a fresh database under `dir` and runs one layer on it, as the analysis
// would; `phase_at` gets the seconds at which the layer last reported `phase`.
// What the layers computed per file, kept for the whole benchmark as an application keeps it, so the
// distance sweep reads the signatures the video layer made.
LikenessMemos bench_memos;

LayerRun run_layer(const fs::path& dir, const std::vector<CatalogueRow>& rows, const std::string& phase,
                   std::vector<DedupGroup> (*layer)(DedupLayerContext&), double& phase_at) {
  fs::remove_all(dir);
  auto db = Database::open(dir);
  {
    auto w = db->write_lock();
    in_transaction(*w, [&] {
      for (const auto& r : rows)
        w->execute("INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type) VALUES "
                   "(?1, ?2, ?3, ?4, 'C盘', 'local')",
                   r.path, fs::path(r.path).filename().string(), r.size, r.type);
    });
  }
  const std::vector<std::string> sources;
  const auto start = Clock::now();
  phase_at = -1;
  DedupProgressSink sink = [&](DedupProgress p) {
    if (p.phase == phase) phase_at = seconds_since(start);
  };
  KeepScorer keep;
  LayerIssues issues;
  DedupLayerContext ctx{*db, sources, sink, keep, issues, nullptr, &bench_memos};
  LayerRun out;
  out.groups = layer(ctx);
  out.seconds = seconds_since(start);
  if (issues.count()) std::printf("(%zu files could not be read: %s)\n", issues.count(), issues.summary().c_str());
  return out;
}

std::vector<std::vector<std::string>> group_names(const std::vector<DedupGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& f : g.files) out.back().push_back(f.file_name);
  }
  return out;
}

// Where the differing bits of planted pairs come from: the same pairs hashed four ways, from the hash
// before the stable grid (full decode, Lanczos3 to 17 x 17, grey rounded to whole levels, no dead
// zone) to the layer's own hash; the differing bits of the first way are sorted by how far apart the
// two cells of the original lie (exact cell means), and the noise between the cell means of a photo
// and of its copy is measured.
struct DecodedPair {
  Image full[2];
};

std::optional<Image> decode_full(const fs::path& path) {
  return decode_image_file(path, image_format_from_extension(path.native()));
}

PHash lanczos_hash(const Image& picture) {
  const Image small = resize_lanczos3(picture, kPHashGrid, kPHashGrid);
  PHashGrid grid{};
  for (int y = 0; y < kPHashGrid; ++y) {
    const uint8_t* p = small.row(y);
    for (int x = 0; x < kPHashGrid; ++x, p += small.channels)
      grid[size_t(y)][size_t(x)] = small.channels >= 3
                                       ? uint8_t(std::min(255L, std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2])))
                                       : p[0];
  }
  return phash_of_grid(grid);
}

void bit_sources(const fs::path& dir, const PhotoSet& set, size_t sample, unsigned threads) {
  std::vector<std::pair<std::string, std::string>> pairs(set.planted.begin(), set.planted.end());
  if (pairs.size() > sample) pairs.resize(sample);
  // Full decodes with exact cell means, at these dead zones (the last is the layer's).
  const float zones[] = {0.5f, 1.f, 2.f, 1.5f};
  constexpr int kWays = 10;
  std::vector<std::string> ways = {"before: full decode, Lanczos3, whole grey levels, no dead zone"};
  for (float z : zones) {
    char label[96];
    std::snprintf(label, sizeof label, "full decode, exact cell means, dead zone %.2f", double(z));
    ways.push_back(label);
  }
  for (int cell : {16, 8})
    for (float z : {1.f, 2.f}) {
      char label[96];
      std::snprintf(label, sizeof label, "DCT-scaled decode to %d px a cell, exact cell means, dead zone %.2f", cell, double(z));
      ways.push_back(label);
    }
  ways.push_back("now (compute_phash)");
  std::vector<std::array<uint32_t, kWays>> dist(pairs.size());
  std::vector<std::array<size_t, 4>> by_gap(pairs.size());  // differing bits of way 0 by |cell gap|
  std::vector<double> noise2(pairs.size(), -1);
  parallel_for(pairs.size(), threads, [&](size_t i, unsigned) {
    const fs::path a = dir / "photos" / pairs[i].first, b = dir / "photos" / pairs[i].second;
    const auto fa = decode_full(a), fb = decode_full(b);
    if (!fa || !fb) return;
    const PHashMeanGrid ga = phash_mean_grid(*fa), gb = phash_mean_grid(*fb);
    const PHash l0 = lanczos_hash(*fa), l1 = lanczos_hash(*fb);
    dist[i][0] = phash_distance(l0, l1);
    for (int z = 0; z < 4; ++z) dist[i][size_t(z + 1)] = phash_distance(phash_of_grid(ga, zones[z]), phash_of_grid(gb, zones[z]));
    int way = 5;
    for (int cell : {16, 8}) {
      const PHashMeanGrid sa = phash_file_grid(a, cell), sb = phash_file_grid(b, cell);
      for (float z : {1.f, 2.f}) dist[i][size_t(way++)] = phash_distance(phash_of_grid(sa, z), phash_of_grid(sb, z));
    }
    dist[i][9] = phash_distance(compute_phash(a), compute_phash(b));
    double sum = 0;
    for (int r = 0; r < kPHashGrid; ++r)
      for (int c = 0; c < kPHashGrid; ++c) sum += std::pow(double(ga[size_t(r)][size_t(c)] - gb[size_t(r)][size_t(c)]), 2);
    noise2[i] = sum / (kPHashGrid * kPHashGrid);
    for (int k = 0; k < 512; ++k) {
      const bool differs = ((l0.words[size_t(k / 64)] ^ l1.words[size_t(k / 64)]) >> (63 - k % 64)) & 1;
      if (!differs) continue;
      const int r = (k % 256) / 16, c = k % 16;
      const float gap = std::abs(k < 256 ? ga[size_t(r)][size_t(c)] - ga[size_t(r)][size_t(c + 1)]
                                         : ga[size_t(r)][size_t(c)] - ga[size_t(r + 1)][size_t(c)]);
      ++by_gap[i][gap < 0.5f ? 0 : gap < 1.5f ? 1 : gap < 4.f ? 2 : 3];
    }
  });
  std::printf("where the planted pairs' differing bits come from (%zu pairs):\n", pairs.size());
  for (int w = 0; w < kWays; ++w) {
    size_t within[6] = {}, n = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (noise2[i] < 0) continue;
      const uint32_t d = dist[i][size_t(w)];
      ++n;
      ++within[d <= 5 ? 0 : d <= 8 ? 1 : d <= 12 ? 2 : d <= 16 ? 3 : d <= 24 ? 4 : 5];
    }
    std::printf("  %-66s <=5 %zu, 6-8 %zu, 9-12 %zu, 13-16 %zu, 17-24 %zu, >24 %zu (recall at 5: %.3f)\n", ways[size_t(w)].c_str(),
                within[0], within[1], within[2], within[3], within[4], within[5], n ? double(within[0]) / double(n) : 0.0);
  }
  size_t gaps[4] = {};
  double noise = 0;
  size_t n = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (noise2[i] < 0) continue;
    for (int g = 0; g < 4; ++g) gaps[g] += by_gap[i][size_t(g)];
    noise += noise2[i], ++n;
  }
  const double all = std::max<double>(1, double(gaps[0] + gaps[1] + gaps[2] + gaps[3]));
  std::printf("  differing bits before, by the original's gap between the two cells: <0.5 levels %.0f %%, 0.5-1.5 %.0f %%, "
              "1.5-4 %.0f %%, >=4 %.0f %%\n",
              100 * gaps[0] / all, 100 * gaps[1] / all, 100 * gaps[2] / all, 100 * gaps[3] / all);
  std::printf("  cell means of photo and copy differ by %.2f grey levels (root mean square)\n", n ? std::sqrt(noise / double(n)) : 0.0);
}

// One photo set: findimagedupes, our picture layer, our hashing alone per thread, and how recall and
// precision would move with the radius.
bool photo_section(const fs::path& dir, size_t count, bool natural, bool reference, unsigned threads, size_t diagnose) {
  PhotoSet set;
  if (!make_photo_set(dir, count, natural, set)) {
    std::printf("could not make the photo set in %s\n", dir.c_str());
    return false;
  }
  std::printf("\n== picture likeness, %s photos: %zu files, %zu planted copies ==\n", natural ? "natural" : "smooth",
              set.files.size(), set.planted.size());
  if (diagnose) bit_sources(dir, set, diagnose, threads);
  double ref_seconds = -1;
  if (reference && run("command -v findimagedupes")) {
    const auto start = Clock::now();
    const std::string out = output_of("findimagedupes " + quoted(dir / "photos") + " 2>/dev/null");
    ref_seconds = seconds_since(start);
    const Score ref = score_groups(parse_findimagedupes(out), set.planted);
    std::printf("findimagedupes: %.1f s (%.1f pictures/s, one process), precision %.3f, recall %.3f (%zu pairs)\n",
                ref_seconds, double(set.files.size()) / ref_seconds, ref.precision, ref.recall, ref.reported);
  } else {
    std::printf("findimagedupes: not run\n");
  }

  std::vector<CatalogueRow> rows;
  for (const auto& f : set.files) rows.push_back({f.string(), int64_t(fs::file_size(f)), "image"});
  double compared_at = 0;
  const auto layer = run_layer(dir / "catalogue", rows, "comparing", detect_phash_duplicates, compared_at);
  const Score ours = score_groups(group_names(layer.groups), set.planted);
  std::printf("our picture layer: %.1f s (hashing %.1f s on %u threads, search and clustering %.3f s), precision "
              "%.3f, recall %.3f (%zu pairs)\n",
              layer.seconds, compared_at, threads, layer.seconds - compared_at, ours.precision, ours.recall,
              ours.reported);
  if (ref_seconds > 0)
    std::printf("speed-up over findimagedupes: %.1fx (target >= 5x) -> %s\n", ref_seconds / layer.seconds,
                verdict(ref_seconds / layer.seconds >= 5));

  // Hashing alone, and the radius sweep on the same hashes.
  std::vector<PHash> hashes(set.files.size());
  std::vector<char> ok(set.files.size(), 0);
  const auto start = Clock::now();
  parallel_for(set.files.size(), threads, [&](size_t i, unsigned) {
    try {
      hashes[i] = compute_phash(set.files[i]);
      ok[i] = 1;
    } catch (const std::exception&) {
    }
  });
  const double hash_seconds = seconds_since(start);
  std::printf("hashing alone: %.0f pictures/s on %u threads = %.1f pictures/s per thread\n",
              double(set.files.size()) / hash_seconds, threads, double(set.files.size()) / hash_seconds / threads);
  std::vector<PHash> good;
  std::vector<std::string> names;
  for (size_t i = 0; i < hashes.size(); ++i)
    if (ok[i]) good.push_back(hashes[i]), names.push_back(set.files[i].filename().string());
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < names.size(); ++i) at[names[i]] = i;
  size_t within[6] = {};  // planted pairs at distance 0-5, 6-8, 9-12, 13-16, 17-24, more
  for (const auto& [a, b] : set.planted) {
    if (!at.count(a) || !at.count(b)) continue;
    const uint32_t d = phash_distance(good[at[a]], good[at[b]]);
    ++within[d <= 5 ? 0 : d <= 8 ? 1 : d <= 12 ? 2 : d <= 16 ? 3 : d <= 24 ? 4 : 5];
  }
  size_t tiny = 0;
  for (const auto& [a, b] : set.planted) {
    const double sa = double(fs::file_size(dir / "photos" / a)), sb = double(fs::file_size(dir / "photos" / b));
    tiny += std::min(sa, sb) / std::max(sa, sb) < 0.05;
  }
  std::printf("planted copies under 5 %% of their original's size, which the layer's size share drops: %zu of %zu "
              "(the layer's recall is at most %.3f)\n",
              tiny, set.planted.size(), 1 - double(tiny) / double(set.planted.size()));
  std::printf("planted pairs by distance: <=5 %zu, 6-8 %zu, 9-12 %zu, 13-16 %zu, 17-24 %zu, >24 %zu\n", within[0],
              within[1], within[2], within[3], within[4], within[5]);
  // The same pairs with the dead zone fixed at its floor (before it followed each grid's spread).
  {
    const std::vector<std::pair<std::string, std::string>> pairs(set.planted.begin(), set.planted.end());
    std::vector<std::array<uint32_t, 2>> d(pairs.size(), {~0u, ~0u});
    parallel_for(pairs.size(), threads, [&](size_t i, unsigned) {
      try {
        const auto ga = phash_file_grid(dir / "photos" / pairs[i].first), gb = phash_file_grid(dir / "photos" / pairs[i].second);
        d[i] = {phash_distance(phash_of_grid(ga, kPHashDeadZone), phash_of_grid(gb, kPHashDeadZone)),
                phash_distance(phash_of_grid(ga), phash_of_grid(gb))};
      } catch (const std::exception&) {
      }
    });
    for (int way = 0; way < 2; ++way) {
      size_t t[6] = {}, n = 0;
      for (const auto& e : d)
        if (e[size_t(way)] != ~0u) {
          const uint32_t x = e[size_t(way)];
          ++n, ++t[x <= 5 ? 0 : x <= 8 ? 1 : x <= 12 ? 2 : x <= 16 ? 3 : x <= 24 ? 4 : 5];
        }
      std::printf("  %s: <=5 %zu, 6-8 %zu, 9-12 %zu, 13-16 %zu, 17-24 %zu, >24 %zu (within radius 5: %.3f)\n",
                  way ? "after, dead zone scaled to each grid's spread" : "before, dead zone fixed at 1.5 levels ", t[0], t[1],
                  t[2], t[3], t[4], t[5], n ? double(t[0]) / double(n) : 0.0);
    }
  }
  std::printf("radius sweep (clusters):");
  Score at_radius;
  for (uint32_t r : {5u, 8u, 12u, 16u, 24u}) {
    std::vector<std::vector<std::string>> groups;
    for (const auto& c : cluster_photo_hashes(good, r)) {
      groups.emplace_back();
      for (uint32_t p : c) groups.back().push_back(names[p]);
    }
    const Score s = score_groups(groups, set.planted);
    if (r == kPhotoRadius) at_radius = s;
    std::printf("  r=%u: P %.3f R %.3f", r, s.precision, s.recall);
  }
  std::printf("\n");
  // The hash is judged on its own; the layer then keeps a member only at >= 5 % of its group's largest
  // file's size, which drops the planted copies counted above.
  std::printf("hash at radius %u: recall %.3f (target >= 0.95) -> %s; precision %.3f (target >= 0.999) -> %s; the layer "
              "recalls %.3f at precision %.3f, the difference being the copies its 5 %% size share drops\n",
              kPhotoRadius, at_radius.recall, verdict(at_radius.recall >= 0.95), at_radius.precision,
              verdict(at_radius.precision >= 0.999), ours.recall, ours.precision);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t photo_count = 10000, smooth_count = 1000, video_count = 200;
  fs::path cache;
  bool reference = true, bktree_large = true;
  size_t diagnose = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photo_count = std::stoul(argv[++i]);
    else if (a == "--videos" && i + 1 < argc) video_count = std::stoul(argv[++i]);
    else if (a == "--smooth" && i + 1 < argc) smooth_count = std::stoul(argv[++i]);
    else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
    else if (a == "--diagnose" && i + 1 < argc) diagnose = std::stoul(argv[++i]);
    else if (a == "--no-reference") reference = false;
    else if (a == "--no-bktree") bktree_large = false;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cache.empty()) cache = fs::temp_directory_path() / "kolvanet-bench-dedup";
  const unsigned threads = pool_thread_count();
  std::printf("cache %s, %u pool threads on %u processors\n", cache.c_str(), threads, available_cpus());
  if (!run("command -v convert")) {
    std::printf("ImageMagick (convert) is missing: cannot make the photo set\n");
    return 1;
  }

  // ---- Picture likeness ----
  const fs::path natural_dir = cache / ("photos-" + std::to_string(photo_count));
  if (!photo_section(natural_dir, photo_count, true, reference, threads, diagnose)) return 1;
  if (smooth_count && !photo_section(cache / ("smooth-" + std::to_string(smooth_count)), smooth_count, false, reference, threads, diagnose))
    return 1;

  // ---- All-pairs radius search ----
  std::printf("\n== all-pairs radius-5 search ==\n");
  for (size_t n : {size_t(10000), size_t(100000), size_t(1000000)})
    for (bool flat : {false, true}) {
      const auto hs = synthetic_hashes(n, flat, n + flat);
      double t_index = 0, t_tree = -1;
      const size_t pairs = all_pairs_index(hs, 5, t_index);
      size_t tree_pairs = 0;
      if (n <= 10000 || (n <= 100000 && bktree_large)) tree_pairs = all_pairs_bktree(hs, 5, t_tree);
      std::printf("%7zu hashes%s: multi-index %.3f s, %zu pairs", n, flat ? " (30% with a flat band)" : "", t_index,
                  pairs);
      if (t_tree >= 0)
        std::printf("; BK-tree %.2f s, %zu pairs (%s), %.0fx", t_tree, tree_pairs,
                    tree_pairs == pairs ? "same" : "DIFFERENT", t_tree / t_index);
      if (n == 100000) std::printf("  (target <= 2 s) -> %s", verdict(t_index <= 2.0));
      std::printf("\n");
    }

  // ---- Video likeness ----
  if (video_count && run("command -v ffmpeg")) {
    std::set<std::pair<std::string, std::string>> planted;
    const auto plan = clip_plan(video_count, natural_dir / "photos", planted);
    const fs::path clip_dir = cache / ("clips-" + std::to_string(video_count));
    fs::create_directories(clip_dir);
    const fs::path done = clip_dir / "done";
    if (!fs::exists(done)) {
      std::printf("\ngenerating %zu clips ...\n", plan.size());
      std::fflush(stdout);
      std::vector<size_t> originals, copies;
      for (size_t i = 0; i < plan.size(); ++i) (plan[i].make.find("{ORIGINAL}") == std::string::npos ? originals : copies).push_back(i);
      std::atomic<bool> ok{true};
      for (const auto* batch : {&originals, &copies})
        parallel_for(batch->size(), threads, [&](size_t k, unsigned) {
          const Clip& c = plan[(*batch)[k]];
          std::string make = c.make;
          if (auto at = make.find("{ORIGINAL}"); at != std::string::npos) {
            const std::string original = "v_" + c.name.substr(2, 4) + ".mp4";
            make.replace(at, 10, quoted(clip_dir / original));
          }
          if (!run("ffmpeg -v error -y -threads 1 " + make + " " + quoted(clip_dir / c.name))) ok = false;
        });
      if (!ok) {
        std::printf("could not make the clips\n");
        return 1;
      }
      std::ofstream(done) << "ok\n";
    }
    std::vector<CatalogueRow> rows;
    for (const auto& c : plan) {
      const fs::path p = clip_dir / c.name;
      rows.push_back({p.string(), int64_t(fs::file_size(p)), "video"});
    }
    double extracted_at = 0;
    const auto layer = run_layer(cache / "catalogue-videos", rows, "extracting", detect_video_duplicates, extracted_at);
    const Score vs = score_groups(group_names(layer.groups), planted);
    std::printf("\n== video likeness: %zu clips, %zu planted copies ==\n", plan.size(), planted.size());
    std::printf("our video layer: %.1f s (%.1f videos/s, %.2f per thread; clustering after the last signature %.3f s), "
                "precision %.3f, recall %.3f (%zu pairs reported)\n",
                layer.seconds, double(plan.size()) / layer.seconds, double(plan.size()) / layer.seconds / threads,
                layer.seconds - extracted_at, vs.precision, vs.recall, vs.reported);
    std::printf("(no video likeness tool ships with Debian to compare with)\n");
    // How recall and precision would move with the frame distance (10 in the layer).
    std::vector<VideoCandidate> candidates;
    for (size_t i = 0; i < rows.size(); ++i)
      candidates.push_back({int64_t(i + 1), rows[i].path, plan[i].name, "C盘", uint64_t(rows[i].size)});
    std::vector<std::optional<VideoSignature>> sigs(candidates.size());
    parallel_for(candidates.size(), threads, [&](size_t i, unsigned) {
      sigs[i] = extract_video_signature(candidates[i], nullptr, &bench_memos);
    });
    std::vector<VideoSignature> list;
    for (auto& s : sigs)
      if (s) list.push_back(std::move(*s));
    std::printf("frame distance sweep (clusters before the layer's 30 %% size share, which drops many downscaled "
                "copies):");
    for (uint32_t d : {10u, 16u, 24u, 32u, 48u}) {
      std::vector<std::vector<std::string>> groups;
      for (const auto& c : cluster_video_signatures(list, kVideoFrameThreshold, d)) {
        groups.emplace_back();
        for (size_t p : c) groups.back().push_back(list[p].file_name);
      }
      const Score s = score_groups(groups, planted);
      std::printf("  d=%u: P %.3f R %.3f", d, s.precision, s.recall);
    }
    std::printf("\n");
    std::printf("recall %.3f (>= 0.95) -> %s; precision %.3f (>= 0.95) -> %s\n", vs.recall, verdict(vs.recall >= 0.95),
                vs.precision, verdict(vs.precision >= 0.95));
  }
  return 0;
}
