// The commonest eighth-scale decodes of large baseline JPEGs, without libjpeg: a thumbnail, and the
// stored planes a picture's likeness hash is taken from. At that scale each 8 x 8 block becomes one
// sample, its DC value: the AC coefficients are only skipped, never stored or transformed. libjpeg
// still walks them symbol by symbol (most of its time here); this reader skips every whole symbol, code
// and extra bits, within the next 13 bits of the stream with one table look-up. Both decodes share that
// walk (read_dc_picture).
//
// The planes are libjpeg's eighth-scale planes exactly. Chroma subsampled both ways (4:2:0) libjpeg
// decodes at two samples a block side there, from the DC and the odd frequencies: for the planes those
// blocks' coefficients are read and transformed as libjpeg does (a third of the blocks, and the cheap
// ones). The thumbnail keeps their DC alone, the mean of those four samples up to rounding, a colour
// detail its resampling would not keep: its pixels are libjpeg's exactly for grey and 4:4:4 only.
//
// Only what this reader knows is taken: 8-bit baseline or extended Huffman files, one scan holding every
// component, grey or YCbCr with chroma at one block per MCU (4:4:4, 4:2:2, 4:4:0, 4:2:0), restart
// intervals allowed. Anything else, and any file that is damaged or cut short, is left to libjpeg,
// whose handling of such files stays what it was.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/decode_limit.h"
#include "platform/image_planes.h"
#include "platform/image_decoders.h"
#include "platform/memory_budget.h"

namespace kolvanet::detail {
namespace {

constexpr int kFastBits = 11;
constexpr int kMultiBits = 13;  // 16 KiB a table; at most 13 bits skipped, which fits the entry's 4 bits
static_assert(4 * kMultiBits <= 56, "four table steps between refills");
constexpr size_t kPad = 4096;  // zero bytes after the entropy data: reads run up to an MCU ahead of the checks
constexpr size_t kKeptBuffer = 16u << 20;  // a thread keeps each of its unstuffing buffers up to this size
// The most entropy bytes one block can take: a DC code and value (16 + 11 bits) and 63 AC codes with
// their values (16 + 15 bits each).
constexpr uint64_t kMostBytesPerBlock = (16 + 11 + 63 * (16 + 15) + 7) / 8;

// The zigzag order of a block's coefficients in the stream, as row-major positions.
constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint64_t be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

struct Huffman {
  bool defined = false;  // by the file being read
  bool built = false;    // the tables below hold the definition in `key`
  // Looked up by the next kFastBits bits; 0 for a longer code (or none). DC: code length << 8 | the
  // value's bit count. AC: bits to skip (code and value) | the coefficient index step << 8 (64 ends
  // the block).
  uint16_t fast[1 << kFastBits] = {};
  int32_t maxcode[17] = {};  // largest code of each length, -1 for none
  int32_t valoff[17] = {};   // code + valoff[len] indexes vals
  uint8_t vals[256] = {};
  int count = 0;
  // AC only: every whole symbol (code and value) within the next kMultiBits bits, skipped at once:
  // bits | coefficient steps << 4 | 1 << 10 when the last one ends the block; 0 when not even one fits.
  uint16_t multi[1 << kMultiBits] = {};
  // AC only: code length << 8 | symbol of the code the next kFastBits bits start; 0 for a longer one.
  uint16_t fast_symbol[1 << kFastBits] = {};
  // The definition as the file gives it (16 code counts, then the symbols): the next file from the
  // same camera usually repeats it, and the tables are not built again.
  uint8_t key[16 + 256] = {};
};

// A thread's tables (about 170 KiB: kept off the stack and reused from file to file).
struct Tables {
  Huffman dc[4], ac[4];
};

uint16_t ac_entry(int len, uint8_t symbol) {
  const int s = symbol & 15, r = symbol >> 4;
  const int step = s ? r + 1 : r == 15 ? 16 : 64;  // a zero size other than ZRL ends the block, as libjpeg has it
  return uint16_t((len + s) | step << 8);
}

// The symbol whose code starts `bits` (left-aligned in 16 bits): its code length, or 0 for none.
int symbol_at(const Huffman& t, uint32_t bits, uint8_t& symbol) {
  for (int len = 1; len <= 16; ++len) {
    const int32_t code = int32_t(bits >> (16 - len));
    if (code <= t.maxcode[len]) {
      const int32_t index = code + t.valoff[len];
      if (index < 0 || index >= t.count) return 0;
      symbol = t.vals[index];
      return len;
    }
  }
  return 0;
}

void build_multi(Huffman& t) {
  for (uint32_t prefix = 0; prefix < (1u << kMultiBits); ++prefix) {
    int used = 0, steps = 0;
    bool end = false;
    while (!end) {
      uint8_t symbol = 0;
      const int len = symbol_at(t, (prefix << (16 - kMultiBits) << used) & 0xFFFF, symbol);
      const int s = symbol & 15, r = symbol >> 4;
      const int step = s ? r + 1 : r == 15 ? 16 : 0;
      if (!len || used + len + s > kMultiBits || steps + step > 63) break;
      used += len + s;
      steps += step;
      end = step == 0;
    }
    t.multi[prefix] = used ? uint16_t(used | steps << 4 | (end ? 1 << 10 : 0)) : 0;
  }
}

bool build_huffman(Huffman& t, bool ac, const uint8_t* bits, const uint8_t* vals, int count) {
  if (t.built && t.count == count && std::memcmp(t.key, bits, 16) == 0 && std::memcmp(t.key + 16, vals, size_t(count)) == 0) {
    t.defined = true;
    return true;
  }
  t.defined = t.built = false;
  t.count = count;
  std::memcpy(t.key, bits, 16);
  std::memcpy(t.key + 16, vals, size_t(count));
  std::memcpy(t.vals, vals, size_t(count));
  std::fill(std::begin(t.fast), std::end(t.fast), uint16_t(0));
  std::fill(std::begin(t.fast_symbol), std::end(t.fast_symbol), uint16_t(0));
  int32_t code = 0;
  int k = 0;
  t.maxcode[0] = -1;
  for (int len = 1; len <= 16; ++len) {
    t.valoff[len] = k - code;
    for (int i = 0; i < bits[len - 1]; ++i, ++k, ++code) {
      if (code >= (int32_t(1) << len)) return false;  // more codes than the length allows
      if (!ac && vals[k] > 11) return false;
      if (len <= kFastBits) {
        const uint16_t entry = ac ? ac_entry(len, vals[k]) : uint16_t(len << 8 | vals[k]);
        const int shift = kFastBits - len;
        for (int j = 0; j < (1 << shift); ++j) t.fast[(code << shift) | j] = entry;
        if (ac)
          for (int j = 0; j < (1 << shift); ++j) t.fast_symbol[(code << shift) | j] = uint16_t(len << 8 | vals[k]);
      }
    }
    t.maxcode[len] = bits[len - 1] ? code - 1 : -1;
    code <<= 1;
  }
  if (ac) build_multi(t);
  t.defined = t.built = true;
  return true;
}

// The code at the top of `buf` longer than kFastBits: its length and symbol, or false.
bool slow_decode(const Huffman& t, uint64_t buf, int& len, uint8_t& symbol) {
  for (len = kFastBits + 1; len <= 16; ++len) {
    const int32_t code = int32_t(buf >> (64 - len));
    if (code <= t.maxcode[len]) {
      const int32_t index = code + t.valoff[len];
      if (index < 0 || index >= t.count) return false;
      symbol = t.vals[index];
      return true;
    }
  }
  return false;
}

// MSB-first bits of a byte-unstuffed stream: `buf` holds `count` valid bits at its top (and true
// stream bits below them); `p` is the first byte not yet in it.
struct Bits {
  const uint8_t* p = nullptr;
  uint64_t buf = 0;
  int count = 0;
  void reset(const uint8_t* at) { p = at, buf = 0, count = 0; }
  void refill() {  // afterwards 56..63 bits are valid
    buf |= be64(p) >> count;
    p += (63 - count) >> 3;
    count |= 56;
  }
  void skip(int n) { buf <<= n, count -= n; }
  size_t bit_position(const uint8_t* base) const { return size_t(p - base) * 8 - size_t(count); }
};

struct Component {
  int id = 0, h = 1, v = 1, tq = 0, td = 0, ta = 0;
  size_t index = 0;  // position in the frame: 0 luma, 1 Cb, 2 Cr
};

struct Header {
  uint32_t width = 0, height = 0;
  std::vector<Component> comps;  // in frame order until the scan is read, then in the scan's
  uint16_t quant[4][64] = {};  // in natural (row-major) order
  bool quant_defined[4] = {};
  Tables* tables = nullptr;
  uint32_t restart_interval = 0;
  bool adobe = false;
  const uint8_t* entropy = nullptr;  // first byte after the SOS segment
};

// Reads the markers up to the first scan. False for anything this reader leaves to libjpeg.
bool read_header(const uint8_t* data, size_t size, Header& h) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  for (int i = 0; i < 4; ++i) h.tables->dc[i].defined = h.tables->ac[i].defined = false;
  size_t pos = 2;
  bool frame = false;
  for (;;) {
    if (pos + 4 > size || data[pos] != 0xFF) return false;
    while (pos + 4 <= size && data[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos + 4 > size) return false;
    const uint8_t m = data[pos + 1];
    const size_t len = be16(data + pos + 2);
    if (len < 2 || len > size - pos - 2) return false;
    const uint8_t* seg = data + pos + 4;
    const size_t n = len - 2;
    pos += 2 + len;
    if (m == 0xC0 || m == 0xC1) {
      if (frame || n < 6 || seg[0] != 8) return false;
      frame = true;
      h.height = be16(seg + 1), h.width = be16(seg + 3);
      const size_t nc = seg[5];
      if ((nc != 1 && nc != 3) || n != 6 + 3 * nc || h.width == 0 || h.height == 0) return false;
      for (size_t i = 0; i < nc; ++i) {
        Component c;
        c.id = seg[6 + 3 * i], c.h = seg[7 + 3 * i] >> 4, c.v = seg[7 + 3 * i] & 15, c.tq = seg[8 + 3 * i];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
        for (const auto& o : h.comps)
          if (o.id == c.id) return false;
        c.index = i;
        h.comps.push_back(c);
      }
    } else if (m == 0xC4) {
      for (size_t i = 0; i < n;) {
        if (n - i < 17) return false;
        const int tc = seg[i] >> 4, th = seg[i] & 15;
        if (tc > 1 || th > 3) return false;
        int count = 0;
        for (int j = 0; j < 16; ++j) count += seg[i + 1 + size_t(j)];
        if (count > 256 || n - i - 17 < size_t(count)) return false;
        if (!build_huffman(tc ? h.tables->ac[th] : h.tables->dc[th], tc == 1, seg + i + 1, seg + i + 17, count)) return false;
        i += 17 + size_t(count);
      }
    } else if (m == 0xDB) {
      for (size_t i = 0; i < n;) {
        const int pq = seg[i] >> 4, tq = seg[i] & 15;
        const size_t bytes = pq ? 128 : 64;
        if (pq > 1 || tq > 3 || n - i - 1 < bytes) return false;
        for (size_t k = 0; k < 64; ++k)
          h.quant[tq][kNatural[k]] = uint16_t(pq ? be16(seg + i + 1 + 2 * k) : seg[i + 1 + k]);
        h.quant_defined[tq] = true;
        i += 1 + bytes;
      }
    } else if (m == 0xDD) {
      if (n < 2) return false;
      h.restart_interval = be16(seg);
    } else if (m == 0xEE) {
      h.adobe = true;
    } else if (m == 0xDA) {
      if (!frame || n < 1) return false;
      const size_t ns = seg[0];
      if (ns != h.comps.size() || n != 4 + 2 * ns) return false;
      std::vector<Component> ordered;
      for (size_t i = 0; i < ns; ++i) {
        auto it = std::find_if(h.comps.begin(), h.comps.end(), [&](const Component& c) { return c.id == seg[1 + 2 * i]; });
        if (it == h.comps.end()) return false;
        for (const auto& o : ordered)
          if (o.id == it->id) return false;
        Component c = *it;
        c.td = seg[2 + 2 * i] >> 4, c.ta = seg[2 + 2 * i] & 15;
        if (c.td > 3 || c.ta > 3 || !h.tables->dc[c.td].defined || !h.tables->ac[c.ta].defined || !h.quant_defined[c.tq]) return false;
        ordered.push_back(c);
      }
      const uint8_t* tail = seg + 1 + 2 * ns;
      if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return false;  // a sequential scan
      h.comps = std::move(ordered);
      h.entropy = data + pos;
      return true;
    } else if ((m >= 0xC2 && m <= 0xCF) || m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7) || m == 0x01) {
      return false;  // progressive, lossless, arithmetic, 12-bit; or a marker out of place
    }
  }
}

// The entropy data without its stuffed zero bytes, padded, as far as the picture can read it, and where
// each restart interval starts in it.
struct Unstuffed {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0, size = 0;
  std::vector<size_t> starts;
};

// Unstuffs the entropy data at `s` into `out`, up to the end of the scan, the start of restart interval
// `intervals` (the picture has no more) or `max_bytes` (more than its blocks can hold), whichever comes
// first: what a file holds beyond the picture costs nothing.
void unstuff(const uint8_t* s, const uint8_t* end, size_t intervals, size_t max_bytes, Unstuffed& out) {
  const size_t room = std::min(size_t(end - s), max_bytes);
  const size_t need = room + kPad;
  if (out.capacity < need) {
    out.bytes.reset();                   // the old buffer goes before the new one comes
    out.bytes.reset(new uint8_t[need]);  // not value-initialised: written before it is read
    out.capacity = need;
  }
  uint8_t* o = out.bytes.get();
  uint8_t* const last = o + room;
  std::vector<size_t>& starts = out.starts;
  starts.reserve(intervals);  // grows only to what the picture can read, counted in the budget
  starts.assign(1, 0);
  while (s < end && o < last) {
    const auto* ff = static_cast<const uint8_t*>(std::memchr(s, 0xFF, size_t(end - s)));
    const uint8_t* stop = ff ? ff : end;
    const size_t n = std::min(size_t(stop - s), size_t(last - o));
    std::memcpy(o, s, n);
    o += n;
    if (!ff || ff + 1 >= end || o == last) break;
    const uint8_t m = ff[1];
    if (m == 0x00) {
      *o++ = 0xFF;
      s = ff + 2;
    } else if (m == 0xFF) {
      s = ff + 1;  // a fill byte; the next one starts the marker
    } else if (m >= 0xD0 && m <= 0xD7) {
      if (starts.size() == intervals) break;  // the end of the last interval the picture reads
      starts.push_back(size_t(o - out.bytes.get()));
      s = ff + 2;
    } else {
      break;  // the end of the scan
    }
  }
  out.size = size_t(o - out.bytes.get());
  std::memset(o, 0, kPad);
}

uint8_t clamp_sample(int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); }

// YCbCr to RGB with libjpeg's fixed-point factors, so that colours match its output.
struct YccTables {
  int r_cr[256], g_cb[256], g_cr[256], b_cb[256];
  YccTables() {
    auto fix = [](double x) { return int(x * 65536 + 0.5); };
    for (int i = 0; i < 256; ++i) {
      const int x = i - 128;
      r_cr[i] = (fix(1.40200) * x + 32768) >> 16;
      b_cb[i] = (fix(1.77200) * x + 32768) >> 16;
      g_cr[i] = -fix(0.71414) * x;
      g_cb[i] = -fix(0.34414) * x + 32768;
    }
  }
};

// A block's AC coefficients decoded into `coef` (row-major, not dequantised; zero where nothing is
// written), as libjpeg reads them; the positions written are added to `written` (at most 63), so that
// the caller clears only those. False for a code the table does not hold.
bool decode_ac(Bits& bits, const Huffman& ac, int32_t* coef, uint8_t* written, int& count) {
  for (int k = 1; k < 64;) {
    bits.refill();
    uint8_t symbol = 0;
    int len;
    if (const uint16_t e = ac.fast_symbol[bits.buf >> (64 - kFastBits)]) {
      len = e >> 8, symbol = uint8_t(e);
    } else if (!slow_decode(ac, bits.buf, len, symbol)) {
      return false;
    }
    bits.skip(len);
    const int s = symbol & 15, r = symbol >> 4;
    if (s) {
      k += r;
      const uint32_t v = uint32_t(bits.buf >> (64 - s));
      bits.skip(s);
      const uint8_t at = kNatural[std::min(k, 63)];
      coef[at] = v < (1u << (s - 1)) ? int32_t(v) - int32_t((1u << s) - 1) : int32_t(v);
      written[count++] = at;
      ++k;
    } else if (r == 15) {
      k += 16;
    } else {
      break;
    }
  }
  return true;
}

// libjpeg's reduced inverse DCT to 2 x 2 samples (its accurate integer method), which uses the DC and
// the odd frequencies of each direction, so that the samples are libjpeg's to the bit.
void idct_2x2(const int32_t* coef, const uint16_t* quant, uint8_t* out0, uint8_t* out1) {
  constexpr int kConstBits = 13, kPass1Bits = 2;
  constexpr int64_t k0_720959822 = 5906, k0_850430095 = 6967, k1_272758580 = 10426, k3_624509785 = 29692;
  auto descale = [](int64_t x, int n) { return (x + (int64_t(1) << (n - 1))) >> n; };
  int64_t work[8 * 2];  // two rows of eight columns; columns 2, 4 and 6 unused (never read)
  for (int col : {0, 1, 3, 5, 7}) {
    auto q = [&](int row) { return int64_t(coef[row * 8 + col]) * quant[row * 8 + col]; };
    if (!coef[8 + col] && !coef[24 + col] && !coef[40 + col] && !coef[56 + col]) {
      work[col] = work[8 + col] = q(0) * (1 << kPass1Bits);
      continue;
    }
    const int64_t even = q(0) * (int64_t(1) << (kConstBits + 2));
    const int64_t odd = q(7) * -k0_720959822 + q(5) * k0_850430095 + q(3) * -k1_272758580 + q(1) * k3_624509785;
    work[col] = descale(even + odd, kConstBits - kPass1Bits + 2);
    work[8 + col] = descale(even - odd, kConstBits - kPass1Bits + 2);
  }
  uint8_t* out[2] = {out0, out1};
  for (int row = 0; row < 2; ++row) {
    const int64_t* w = work + 8 * row;
    if (!w[1] && !w[3] && !w[5] && !w[7]) {
      out[row][0] = out[row][1] = clamp_sample(descale(w[0], kPass1Bits + 3) + 128);
      continue;
    }
    const int64_t even = w[0] * (int64_t(1) << (kConstBits + 2));
    const int64_t odd = w[7] * -k0_720959822 + w[5] * k0_850430095 + w[3] * -k1_272758580 + w[1] * k3_624509785;
    out[row][0] = clamp_sample(descale(even + odd, kConstBits + kPass1Bits + 3 + 2) + 128);
    out[row][1] = clamp_sample(descale(even - odd, kConstBits + kPass1Bits + 3 + 2) + 128);
  }
}

// Each component's DC values, one sample a block over whole MCUs, of a file this reader knows and
// `target_edge` or `cover` has decoded at an eighth (jpeg_dct_scale). False for anything left to libjpeg.
// `bytes_per_pixel` of the eighth-size picture are held from the decoders' budget for the caller.
// With `chroma_as_libjpeg`, chroma at a quarter of the picture (4:2:0) is decoded as libjpeg's planar
// decode gives it at an eighth: 2 x 2 samples a block, from its coefficients.
struct DcPicture {
  uint32_t width = 0, height = 0;  // the stored picture's
  int hmax = 1, vmax = 1;
  std::vector<SamplePlane> planes;  // by frame position: luma first
  std::vector<std::pair<int, int>> sampling;  // each plane's blocks across and down an MCU
  std::vector<int> block_side;                // each plane's samples across a block: 1, or 2 for such chroma
  std::shared_ptr<const void> hold;
};

bool read_dc_picture(const uint8_t* data, size_t size, uint32_t target_edge, ImageSize cover, uint64_t bytes_per_pixel,
                     bool chroma_as_libjpeg, DcPicture& out) {
  thread_local const std::unique_ptr<Tables> tables(new Tables);
  Header h;
  h.tables = tables.get();
  if (!data || (!target_edge && !cover.width) || !read_header(data, size, h)) return false;
  if (!image_size_allowed(h.width, h.height) || !claim_fits_file(h.width, h.height, size, kJpegPixelsPerByte) ||
      jpeg_dct_scale(h.width, h.height, target_edge, cover) != 1)
    return false;
  // Colour: YCbCr (libjpeg reads ids "R","G","B" as RGB, and follows an Adobe marker) with chroma at
  // one block per MCU. Luma is the frame's first component, whatever the scan's order.
  if (h.comps.size() == 3) {
    const Component* f[3];
    for (const auto& c : h.comps) f[c.index] = &c;
    if (h.adobe || (f[0]->id == 'R' && f[1]->id == 'G' && f[2]->id == 'B')) return false;
    if (f[0]->h > 2 || f[0]->v > 2 || f[1]->h != 1 || f[1]->v != 1 || f[2]->h != 1 || f[2]->v != 1) return false;
  }
  int hmax = 1, vmax = 1;
  for (const auto& c : h.comps) hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
  const uint32_t out_w = (h.width + 7) / 8, out_h = (h.height + 7) / 8;

  // One scan: interleaved MCUs of every component's blocks, or (one component) its blocks in rows.
  const size_t ncomp = h.comps.size();
  uint32_t mcus_x, mcus_y;
  if (ncomp == 1) {
    h.comps[0].h = h.comps[0].v = 1;
    hmax = vmax = 1;
    mcus_x = out_w, mcus_y = out_h;
  } else {
    mcus_x = (h.width + 8 * uint32_t(hmax) - 1) / (8 * uint32_t(hmax));
    mcus_y = (h.height + 8 * uint32_t(vmax) - 1) / (8 * uint32_t(vmax));
  }
  out.width = h.width, out.height = h.height, out.hmax = hmax, out.vmax = vmax;
  // What the picture can read of the entropy data, whatever the file holds after it: its restart
  // intervals and the most bytes its blocks can take. With the planes, that is what the decode takes
  // from the decoders' budget.
  const uint64_t mcus = uint64_t(mcus_x) * mcus_y;
  uint64_t blocks_per_mcu = 0;
  for (const auto& c : h.comps) blocks_per_mcu += uint64_t(c.h * c.v);
  const size_t intervals = h.restart_interval ? size_t((mcus + h.restart_interval - 1) / h.restart_interval) : 1;
  const size_t max_bytes = size_t(mcus * blocks_per_mcu * kMostBytesPerBlock + intervals);
  const size_t entropy_bytes = std::min(size_t(data + size - h.entropy), max_bytes) + kPad;
  out.hold = decoder_memory_budget().reserve(uint64_t(out_w) * out_h * bytes_per_pixel + entropy_bytes +
                                             intervals * sizeof(size_t));
  out.planes.resize(ncomp);
  out.sampling.resize(ncomp);
  out.block_side.resize(ncomp);
  const bool quarter_chroma = chroma_as_libjpeg && ncomp == 3 && hmax == 2 && vmax == 2;
  for (const auto& c : h.comps) {
    const int side = quarter_chroma && c.index ? 2 : 1;
    out.planes[c.index] = SamplePlane(int(mcus_x * uint32_t(c.h * side)), int(mcus_y * uint32_t(c.v * side)));
    out.sampling[c.index] = {c.h, c.v};
    out.block_side[c.index] = side;
  }

  thread_local Unstuffed clean;
  unstuff(h.entropy, data + size, intervals, max_bytes, clean);
  struct Trim {  // buffers grown for one unusually large file are not kept
    ~Trim() {
      if (clean.capacity > kKeptBuffer) clean.bytes.reset(), clean.capacity = 0;
      if (clean.starts.capacity() * sizeof(size_t) > kKeptBuffer) std::vector<size_t>().swap(clean.starts);
    }
  } trim;
  const std::vector<size_t>& starts = clean.starts;
  const uint8_t* base = clean.bytes.get();
  size_t segment = 0;
  auto segment_end_bits = [&] { return (segment + 1 < starts.size() ? starts[segment + 1] : clean.size) * 8; };
  Bits bits;
  bits.reset(base);
  int32_t pred[3] = {};
  // The coefficients of a block decoded in full, zero between blocks: clearing only the positions a block
  // wrote costs far less than clearing all 64 for each.
  int32_t coef[64] = {};
  uint8_t written[64];
  uint32_t left_in_interval = h.restart_interval;
  for (uint32_t my = 0; my < mcus_y; ++my) {
    if (decode_limit_reached()) return false;  // asked once a row of MCUs, as libjpeg's progress steps do
    for (uint32_t mx = 0; mx < mcus_x; ++mx) {
      if (h.restart_interval) {
        if (left_in_interval == 0) {
          if (++segment >= starts.size()) return false;
          bits.reset(base + starts[segment]);
          pred[0] = pred[1] = pred[2] = 0;
          left_in_interval = h.restart_interval;
        }
        --left_in_interval;
      }
      for (size_t c = 0; c < ncomp; ++c) {
        const Component& comp = h.comps[c];
        const Huffman& dc = h.tables->dc[comp.td];
        const Huffman& ac = h.tables->ac[comp.ta];
        SamplePlane& plane = out.planes[comp.index];
        for (int by = 0; by < comp.v; ++by)
          for (int bx = 0; bx < comp.h; ++bx) {
            bits.refill();
            int len, s;
            if (const uint16_t e = dc.fast[bits.buf >> (64 - kFastBits)]) {
              len = e >> 8, s = e & 0xFF;
            } else {
              uint8_t symbol;
              if (!slow_decode(dc, bits.buf, len, symbol)) return false;
              s = symbol;
            }
            bits.skip(len);
            int32_t diff = 0;
            if (s) {
              const uint32_t v = uint32_t(bits.buf >> (64 - s));
              bits.skip(s);
              diff = v < (1u << (s - 1)) ? int32_t(v) - int32_t((1u << s) - 1) : int32_t(v);
            }
            pred[c] = int32_t(uint32_t(pred[c]) + uint32_t(diff));  // wraps on damaged data, never traps
            if (out.block_side[comp.index] == 2) {  // one chroma block a MCU
              coef[0] = pred[c];
              int written_count = 0;
              const bool read = decode_ac(bits, ac, coef, written, written_count);
              if (read)
                idct_2x2(coef, h.quant[comp.tq], plane.row(int(2 * my)) + 2 * mx, plane.row(int(2 * my + 1)) + 2 * mx);
              for (int i = 0; i < written_count; ++i) coef[written[i]] = 0;  // zero again for the next block
              if (!read) return false;
              continue;
            }
            // The 1 x 1 inverse DCT: the dequantised DC over 8, rounded, around mid-grey.
            const int64_t dcval = (int64_t(pred[c]) * h.quant[comp.tq][0] + 4) >> 3;
            plane.row(int(my * uint32_t(comp.v) + uint32_t(by)))[mx * uint32_t(comp.h) + uint32_t(bx)] =
                clamp_sample(dcval + 128);
            for (int k = 1; k < 64;) {
              bits.refill();
              // Several symbols at once, unless they would run past the block's last coefficient; up to
              // four such steps of at most kMultiBits bits each between refills, which leave 56.
              bool stepped = false;
              for (int n = 0; n < 4 && k < 64; ++n) {
                const uint16_t m = ac.multi[bits.buf >> (64 - kMultiBits)];
                if (!m || k + ((m >> 4) & 63) > 63) break;
                bits.skip(m & 15);
                k += m >> 4;
                stepped = true;
              }
              if (stepped) continue;
              if (const uint16_t e = ac.fast[bits.buf >> (64 - kFastBits)]) {
                bits.skip(e & 0xFF);
                k += e >> 8;
              } else {
                uint8_t symbol;
                if (!slow_decode(ac, bits.buf, len, symbol)) return false;
                const uint16_t step = ac_entry(len, symbol);
                bits.skip(step & 0xFF);
                k += step >> 8;
              }
            }
          }
      }
      // Past the end of the data (or of its restart interval): damaged or cut short.
      if (bits.bit_position(base) > segment_end_bits()) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Image> decode_jpeg_eighth(const uint8_t* data, size_t size, uint32_t target_edge) {
  DcPicture dc;
  // Held until the picture is returned: the planes and the picture.
  if (!target_edge || !read_dc_picture(data, size, target_edge, {}, 5, false, dc)) return std::nullopt;
  const uint32_t out_w = (dc.width + 7) / 8, out_h = (dc.height + 7) / 8;
  const bool colour = dc.planes.size() == 3;
  Image img(int(out_w), int(out_h), colour ? 3 : 1);
  if (!colour) {
    for (uint32_t y = 0; y < out_h; ++y) std::memcpy(img.row(int(y)), dc.planes[0].row(int(y)), out_w);
  } else {
    static const YccTables t;
    const uint32_t sx = uint32_t(dc.hmax), sy = uint32_t(dc.vmax);
    for (uint32_t y = 0; y < out_h; ++y) {
      const uint8_t* Y = dc.planes[0].row(int(y));
      const uint8_t* Cb = dc.planes[1].row(int(y / sy));
      const uint8_t* Cr = dc.planes[2].row(int(y / sy));
      uint8_t* o = img.row(int(y));
      for (uint32_t x = 0; x < out_w; ++x, o += 3) {
        const int luma = Y[x], cb = Cb[x / sx], cr = Cr[x / sx];
        o[0] = clamp_sample(luma + t.r_cr[cr]);
        o[1] = clamp_sample(luma + ((t.g_cb[cb] + t.g_cr[cr]) >> 16));
        o[2] = clamp_sample(luma + t.b_cb[cb]);
      }
    }
  }
  img.hold = std::move(dc.hold);
  return img;
}

std::optional<PlanarPicture> decode_jpeg_planar_eighth(const uint8_t* data, size_t size, ImageSize cover) {
  DcPicture dc;
  if (!cover.width || !read_dc_picture(data, size, 0, cover, 3, true, dc)) return std::nullopt;
  PlanarPicture out;
  for (size_t k = 0; k < dc.planes.size(); ++k) {
    // The plane's share of the picture, as in libjpeg's planar decode: its samples a block over 8
    // pixels, times its sampling over the largest.
    const auto [bh, bv] = dc.sampling[k];
    const double side = dc.block_side[k];
    dc.planes[k].extent_width = double(dc.width) * bh * side / (8.0 * dc.hmax);
    dc.planes[k].extent_height = double(dc.height) * bv * side / (8.0 * dc.vmax);
    out.planes.push_back(std::move(dc.planes[k]));
  }
  out.hold = std::move(dc.hold);
  return out;
}

}  // namespace kolvanet::detail
