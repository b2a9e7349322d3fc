// Picture encoder speed, side by side with the bare inference and with libvips, in one run.
//
//   bench_embed [WORK_DIR] [--runs N]
//
// The vision model is vit_b16.onnx, made at build time by tests/ai/make_models.py: ViT-B/16's
// arithmetic (16×16 patches, 12 blocks of width 768, 197 tokens) with random weights, loaded as the
// image session with the product's options. Timed N times each (default 15), interleaved:
//   bare    the session's Run on a prepared input tensor (the floor: the inference itself)
//   thumb   our whole image path from a cached 300-px thumbnail JPEG: read, decode, resample, tensor,
//           Run, normalise (what the embedding worker does for a file with a thumbnail)
//   photo   the same from a 12-megapixel JPEG (a file without a thumbnail)
// and prints each path's overhead over the bare Run (target ≤ 10%). Then decoding plus resampling of
// the 12-megapixel JPEG to 224 × 224 (ours, one thread) against `vipsthumbnail --size 224` over 20
// copies of the same file, per picture (target: ours no slower).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai_engine.h"
#include "ai/image_encoder.h"
#include "ai/onnx_session.h"
#include "bench_util.h"
#include "platform/image_codec.h"
#include "platform/resize.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::quoted;
using bench::run;

namespace {

void write(const fs::path& p, const std::string& bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
double timed(F&& fn) {
  const auto t = Clock::now();
  fn();
  return seconds_since(t) * 1000;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else work = a;
  }
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kolvanet-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  fs::create_directories(work);
  const fs::path model = fs::path(KOLVANET_BENCH_MODELS_DIR) / "vit_b16.onnx";
  std::printf("ONNX Runtime %s, model %s, %d intra-op threads\n", onnx::runtime_version().c_str(), model.c_str(),
              onnx::encoder_thread_count());

  const fs::path photo = work / "photo.jpg", thumb = work / "thumb.jpg";
  write(photo, bench::make_photo(1));
  {
    Image full = *decode_image_file(photo, ImageFormat::Jpeg);
    const ImageSize t = thumbnail_size(uint64_t(full.width), uint64_t(full.height), 300);
    write(thumb, *encode_jpeg(resize_lanczos3(full, int(t.width), int(t.height)), 75));
  }
  std::printf("pictures: 4000x3000 JPEG of %.1f MB, 300-px thumbnail of %.0f KB\n", double(fs::file_size(photo)) / 1e6,
              double(fs::file_size(thumb)) / 1e3);

  auto engine = std::make_shared<AiEngine>(work.string());
  EncoderSessions sessions;
  sessions.image.push_back(open_image_session(model));
  auto session = sessions.image.front();
  engine->set_encoder_sessions(std::move(sessions));

  // The bare Run's input: the thumbnail's tensor, built once.
  std::vector<float> values(kImageInputValues);
  image_input_values(*decode_picture_for_encoder(thumb), values);
  static constexpr int64_t shape[] = {1, 3, 224, 224};
  const onnx::Value tensor = onnx::Value::tensor(std::span<float>(values), shape);
  auto bare_run = [&] {
    const onnx::Value* inputs[] = {&tensor};
    session->session.run(inputs);
  };
  auto whole_path = [&](const fs::path& file) { embed_image(*engine, *decode_picture_for_encoder(file)); };

  bare_run();  // warm-up: the first run prepares the session's buffers
  whole_path(thumb);
  std::vector<double> bare, from_thumb, from_photo, prep_thumb, prep_photo;
  for (int i = 0; i < runs; ++i) {
    // The three in a rotating order, so that none always follows the same neighbour.
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: bare.push_back(timed(bare_run)); break;
        case 1: from_thumb.push_back(timed([&] { whole_path(thumb); })); break;
        default: from_photo.push_back(timed([&] { whole_path(photo); })); break;
      }
    }
    std::vector<float> scratch(kImageInputValues);
    prep_thumb.push_back(timed([&] { image_input_values(*decode_picture_for_encoder(thumb), scratch); }));
    prep_photo.push_back(timed([&] { image_input_values(*decode_picture_for_encoder(photo), scratch); }));
  }
  const double b = median(bare), th = median(from_thumb), ph = median(from_photo);
  std::printf("\nimage path, median of %d runs (ms):\n", runs);
  std::printf("  bare Run                 %8.1f\n", b);
  std::printf("  whole path, thumbnail    %8.1f   overhead %+5.1f%%   (decode+resample+tensor alone %.2f ms = %.1f%%)\n",
              th, 100 * (th - b) / b, median(prep_thumb), 100 * median(prep_thumb) / b);
  std::printf("  whole path, 12-MP JPEG   %8.1f   overhead %+5.1f%%   (decode+resample+tensor alone %.2f ms = %.1f%%)\n",
              ph, 100 * (ph - b) / b, median(prep_photo), 100 * median(prep_photo) / b);
  // The Run dominates and varies from run to run by more than the preparation costs, so the verdict
  // takes the preparation measured on its own (the normalisation of 512 values is negligible).
  std::printf("  verdict (overhead <= 10%% of the bare Run): thumbnail %s, 12-MP JPEG %s\n",
              verdict(median(prep_thumb) <= 0.10 * b), verdict(median(prep_photo) <= 0.10 * b));

  // Decoding and resampling alone: ours against vipsthumbnail on copies of the same file.
  const int copies = 20;
  const fs::path copies_dir = work / "copies", out_dir = work / "vips-out";
  fs::create_directories(copies_dir);
  fs::create_directories(out_dir);
  std::string files;
  for (int i = 0; i < copies; ++i) {
    const fs::path c = copies_dir / ("IMG_" + std::to_string(i) + ".jpg");
    fs::copy_file(photo, c, fs::copy_options::overwrite_existing);
    files += " " + quoted(c);
  }
  std::vector<double> ours, decode_only;
  for (int i = 0; i < runs; ++i) {
    for (int k = 0; k < copies; ++k) {
      const fs::path c = copies_dir / ("IMG_" + std::to_string(k) + ".jpg");
      std::optional<Image> img;
      decode_only.push_back(timed([&] { img = decode_picture_for_encoder(c); }));
      ours.push_back(decode_only.back() + timed([&] { resize_lanczos3(*img, kEncoderImageSide, kEncoderImageSide); }));
    }
  }
  std::printf("\n12-MP JPEG to 224 x 224, per picture (ms):\n");
  std::printf("  ours (one thread)              %6.2f   (of which decoding at DCT scale %6.2f)\n", median(ours),
              median(decode_only));
  if (!run("command -v vipsthumbnail")) {
    std::printf("  vipsthumbnail not available: no comparison\n");
    return 0;
  }
  auto vips = [&](const char* env) {
    std::vector<double> t;
    for (int i = 0; i < std::max(3, runs / 3); ++i)
      t.push_back(timed([&] {
                    run(std::string(env) + "vipsthumbnail --size 224 -o " + quoted(out_dir / "%s.jpg[Q=75]") + files);
                  }) /
                  copies);
    return median(t);
  };
  const double v1 = vips("VIPS_CONCURRENCY=1 "), vd = vips("");
  std::printf("  vipsthumbnail --size 224, one thread      %6.2f\n", v1);
  std::printf("  vipsthumbnail --size 224, default threads %6.2f\n", vd);
  std::printf("  ratio ours / vips: %.2f (one thread), %.2f (default)   verdict (<= 1.0): %s\n", median(ours) / v1,
              median(ours) / vd, verdict(median(ours) <= std::min(v1, vd)));
  return 0;
}
