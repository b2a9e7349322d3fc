// Built with -O3: the inner loops below are written so that the compiler can vectorise them (whole-row
// sums in the column pass; a fixed tap count per output, padded with zero weights, and the channel
// count as a template parameter in the row pass).
#include "platform/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kolvanet {

ImageSize thumbnail_size(uint64_t width, uint64_t height, uint32_t edge) {
  auto scaled = [&](uint64_t side, uint64_t other) -> uint32_t {
    double q = double(edge) * double(side) / double(other);
    if (std::isnan(q) || q < 0) q = 0;
    if (q > 4294967295.0) q = 4294967295.0;
    return std::max<uint32_t>(1, uint32_t(q));
  };
  if (width > height) return {edge, scaled(height, width)};
  return {scaled(width, height), edge};
}

namespace {

constexpr double kPi = 3.14159265358979323846;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = kPi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights of one axis: for each output position, `taps` consecutive input positions from start[i].
struct Axis {
  int taps = 0;
  std::vector<int> start;
  std::vector<float> weights;  // out_size * taps
};

Axis make_axis(int in_size, int out_size) {
  Axis a;
  const double ratio = double(in_size) / double(out_size);
  const double filter_scale = std::max(1.0, ratio);
  const double support = 3.0 * filter_scale;
  a.taps = std::min(in_size, int(std::ceil(support * 2.0)) + 1);
  a.start.resize(size_t(out_size));
  a.weights.assign(size_t(out_size) * size_t(a.taps), 0.0f);
  std::vector<double> w(size_t(a.taps));
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * ratio - 0.5;
    const int lo = std::max(0, int(std::ceil(center - support)));
    const int hi = std::min(in_size - 1, int(std::floor(center + support)));
    const int start = std::clamp(lo, 0, in_size - a.taps);
    double sum = 0;
    std::fill(w.begin(), w.end(), 0.0);
    for (int j = lo; j <= hi && j - start < a.taps; ++j) {
      const double v = lanczos3((j - center) / filter_scale);
      w[size_t(j - start)] = v;
      sum += v;
    }
    if (std::fabs(sum) < 1e-12) {  // cannot happen with a sane ratio; fall back to the nearest pixel
      std::fill(w.begin(), w.end(), 0.0);
      w[size_t(std::clamp(int(std::lround(center)), start, start + a.taps - 1) - start)] = 1.0;
      sum = 1.0;
    }
    a.start[size_t(i)] = start;
    for (int k = 0; k < a.taps; ++k) a.weights[size_t(i) * a.taps + k] = float(w[size_t(k)] / sum);
  }
  return a;
}

// Columns first: each output row is a weighted sum of whole input rows, contiguous in memory, which
// the compiler turns into packed arithmetic. This pass carries the wide filter when shrinking.
void vertical(const Image& in, const Axis& ax, int out_h, std::vector<float>& tmp) {
  const size_t row_len = in.stride();
  const int taps = ax.taps;
  for (int y = 0; y < out_h; ++y) {
    float* acc = tmp.data() + size_t(y) * row_len;
    std::fill(acc, acc + row_len, 0.0f);
    const float* w = ax.weights.data() + size_t(y) * taps;
    for (int k = 0; k < taps; ++k) {
      const float wk = w[k];
      if (wk == 0.0f) continue;
      const uint8_t* src = in.row(ax.start[size_t(y)] + k);
      for (size_t i = 0; i < row_len; ++i) acc[i] += wk * float(src[i]);
    }
  }
}

// Then rows: `C` channels per pixel, a fixed tap count per output pixel.
template <int C>
void horizontal(const std::vector<float>& tmp, int in_w, const Axis& ax, Image& out) {
  const int taps = ax.taps;
  for (int y = 0; y < out.height; ++y) {
    const float* src = tmp.data() + size_t(y) * size_t(in_w) * C;
    uint8_t* dst = out.row(y);
    for (int x = 0; x < out.width; ++x) {
      const float* p = src + size_t(ax.start[size_t(x)]) * C;
      const float* w = ax.weights.data() + size_t(x) * taps;
      float acc[C] = {};
      for (int k = 0; k < taps; ++k) {
        const float wk = w[k];
        for (int c = 0; c < C; ++c) acc[c] += wk * p[k * C + c];
      }
      for (int c = 0; c < C; ++c) dst[size_t(x) * C + c] = uint8_t(std::clamp(acc[c] + 0.5f, 0.0f, 255.0f));
    }
  }
}

}  // namespace

Image resize_lanczos3(const Image& in, int out_width, int out_height) {
  if (in.empty() || out_width <= 0 || out_height <= 0 || in.channels < 1 || in.channels > 4) return {};
  Image out(out_width, out_height, in.channels);
  const Axis hx = make_axis(in.width, out_width);
  const Axis vy = make_axis(in.height, out_height);
  std::vector<float> tmp(size_t(out_height) * in.stride());
  vertical(in, vy, out_height, tmp);
  switch (in.channels) {
    case 1: horizontal<1>(tmp, in.width, hx, out); break;
    case 2: horizontal<2>(tmp, in.width, hx, out); break;
    case 3: horizontal<3>(tmp, in.width, hx, out); break;
    default: horizontal<4>(tmp, in.width, hx, out); break;
  }
  return out;
}

}  // namespace kolvanet
