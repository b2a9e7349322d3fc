#include "platform/iso_media.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace kolvanet {
namespace {

constexpr int kMostBoxes = kIsoMostBoxes;
constexpr uint64_t kMostChunkRuns = 1 << 16;

// Sums that cannot wrap: every term is below 2^62, and so is the sum.
void add(uint64_t& sum, uint64_t term) { sum = std::min<uint64_t>(sum + term, uint64_t(1) << 62); }

uint64_t be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

using Box = IsoBox;

// What one track declares: its handler, its sample count, and what a track read chunk by chunk needs.
struct Track {
  char handler[4] = {};
  uint64_t samples = 0, chunks = 0;
  bool one_step_timing = false;  // one time-to-sample entry of duration 1: raw audio
  Box sample_to_chunk{};         // stsc; its payload is 0 when there is none
};

// Raw audio is indexed in packets of up to 1,024 samples, chunk by chunk: the entries its chunks make.
uint64_t raw_audio_entries(const ByteSource& file, const Track& t, bool& bounded) {
  const Box& box = t.sample_to_chunk;
  if (!box.payload || box.end - box.payload < 8) return 0;
  uint8_t head[8];
  if (!file.read(box.payload, head, 8)) return 0;
  const uint64_t runs = std::min(be(head + 4, 4), (box.end - box.payload - 8) / 12);
  if (runs > kMostChunkRuns) {
    bounded = false;
    return 0;
  }
  std::string table(size_t(runs) * 12, '\0');
  if (!file.read(box.payload + 8, table.data(), table.size())) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(table.data());
  uint64_t entries = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    const uint64_t first = be(p + 12 * i, 4), next = i + 1 < runs ? be(p + 12 * (i + 1), 4) : t.chunks + 1;
    const uint64_t per_chunk = be(p + 12 * i + 4, 4);
    if (first >= 1 && next > first)
      add(entries, (std::min(next, t.chunks + 1) - std::min(first, t.chunks + 1)) * ((per_chunk + 1023) / 1024));
  }
  return entries;
}

class Walk {
 public:
  explicit Walk(const ByteSource& file) : file_(file) {}

  // The box at `pos` within [pos, end), cut at `end` when it runs past it (as FFmpeg reads it); false at
  // the end, on bytes that are not a box, or past the most boxes walked.
  bool box_at(uint64_t pos, uint64_t end, Box& box) {
    const auto read = read_iso_box(file_, pos, end);
    if (!read || ++visited_ > kMostBoxes) return false;
    box = *read;
    return true;
  }
  bool walked_all() const { return visited_ <= kMostBoxes; }

  // `n` bytes at `at` within the box; false when the box is shorter.
  bool field(const Box& box, uint64_t at, uint8_t* out, size_t n) {
    return box.end - box.payload >= at + n && file_.read(box.payload + at, out, n);
  }

  void track(const Box& box, Track& t) {
    Box child;
    for (uint64_t pos = box.payload; box_at(pos, box.end, child); pos = child.end) {
      uint8_t f[8];
      if (child.is("mdia") || child.is("minf") || child.is("stbl")) {
        track(child, t);
      } else if (child.is("hdlr") && !t.handler[0] && field(child, 8, f, 4)) {  // the media's, not the data's
        std::memcpy(t.handler, f, 4);
      } else if ((child.is("stsz") || child.is("stz2")) && field(child, 8, f, 4)) {
        t.samples = be(f, 4);
      } else if ((child.is("stco") || child.is("co64")) && field(child, 4, f, 4)) {
        t.chunks = be(f, 4);
      } else if (child.is("stsc")) {
        t.sample_to_chunk = child;
      } else if (child.is("stts") && field(child, 4, f, 4)) {
        uint8_t entry[8];
        t.one_step_timing = be(f, 4) == 1 && field(child, 8, entry, 8) && be(entry + 4, 4) == 1;
      }
    }
  }

  // Adds what the boxes in [pos, end) declare.
  void boxes(uint64_t pos, uint64_t end, IsoMediaSamples& out) {
    Box box;
    for (; box_at(pos, end, box); pos = box.end) {
      if (box.is("moov") || box.is("moof")) out.iso = true;
      if (box.is("moov") || box.is("moof") || box.is("traf")) {
        boxes(box.payload, box.end, out);
      } else if (box.is("cmov")) {
        out.bounded = false;
      } else if (box.is("trak")) {
        Track t;
        track(box, t);
        // FFmpeg indexes raw audio timed one step a sample by its chunks; everything else by samples.
        add(out.samples, std::memcmp(t.handler, "soun", 4) == 0 && t.one_step_timing
                             ? raw_audio_entries(file_, t, out.bounded)
                             : t.samples);
      } else if (box.is("trun")) {
        uint8_t f[4];
        if (field(box, 4, f, 4)) add(out.samples, be(f, 4));
      }
    }
  }

 private:
  const ByteSource& file_;
  int visited_ = 0;
};

}  // namespace

std::optional<IsoBox> read_iso_box(const ByteSource& file, uint64_t at, uint64_t limit) {
  uint8_t h[16];
  if (at > limit || limit - at < 8 || !file.read(at, h, 8)) return std::nullopt;
  IsoBox box;
  std::memcpy(box.type, h + 4, 4);
  uint64_t size = be(h, 4), header = 8;
  if (size == 1) {
    if (limit - at < 16 || !file.read(at + 8, h + 8, 8)) return std::nullopt;
    size = be(h + 8, 8), header = 16;
  } else if (size == 0) {
    size = limit - at;
  }
  if (size < header) return std::nullopt;
  box.size = size;
  box.cut = size > limit - at;
  box.payload = at + header, box.end = at + std::min(size, limit - at);
  return box;
}

IsoMediaSamples iso_media_samples(const ByteSource& file) {
  // Every file is walked, as FFmpeg takes a file for ISO media whatever its first box. Other files end
  // the walk at once: their first bytes read as no box, or as one of an unknown type running to the end.
  IsoMediaSamples out;
  Walk walk(file);
  walk.boxes(0, file.size(), out);
  if (!walk.walked_all()) out.iso = true, out.bounded = false;  // boxes past the most may hide any table
  return out;
}

}  // namespace kolvanet
