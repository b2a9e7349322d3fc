// The samples an ISO media file declares, counted as FFmpeg's demuxer indexes them (ffprobe's packet
// count judges), and the video decoder's refusal of files that declare far more than they could hold.
#include "platform/iso_media.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "media_fixtures.h"
#include "platform/video_decoder.h"

namespace kolvanet {
namespace {

using test::quoted;

std::string be32(uint64_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string box(const std::string& type, const std::string& payload) {
  return be32(payload.size() + 8) + type + payload;
}

// The file with every box of a type in `replace` (looked for inside the movie, its tracks and their
// sample tables) replaced by what the function makes of its payload.
using Replacements = std::map<std::string, std::function<std::string(const std::string&)>>;
std::string rewrite(const std::string& bytes, const Replacements& replace) {
  std::string out;
  for (size_t pos = 0; pos + 8 <= bytes.size();) {
    const size_t size = (uint8_t(bytes[pos]) << 24) | (uint8_t(bytes[pos + 1]) << 16) | (uint8_t(bytes[pos + 2]) << 8) |
                        uint8_t(bytes[pos + 3]);
    if (size < 8 || size > bytes.size() - pos) break;
    const std::string type = bytes.substr(pos + 4, 4), payload = bytes.substr(pos + 8, size - 8);
    if (auto r = replace.find(type); r != replace.end()) out += r->second(payload);
    else if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
      out += box(type, rewrite(payload, replace));
    else out += bytes.substr(pos, size);
    pos += size;
  }
  return out;
}

// The packets ffprobe reads from every stream: one for each entry of FFmpeg's index.
uint64_t ffprobe_packets(const std::filesystem::path& file) {
  std::istringstream counts(test::output_of(
      "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + quoted(file)));
  uint64_t total = 0;
  for (uint64_t n; counts >> n;) total += n;
  return total;
}

uint64_t declared(const std::filesystem::path& file) {
  FileSource source(file);
  const IsoMediaSamples s = iso_media_samples(source);
  EXPECT_TRUE(s.iso);
  EXPECT_TRUE(s.bounded);
  return s.samples;
}

class IsoMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_tool("ffmpeg") || !test::have_tool("ffprobe")) GTEST_SKIP() << "needs ffmpeg";
  }
  std::filesystem::path make(const std::string& name, const std::string& args) {
    const auto out = dir / name;
    EXPECT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=3 -f lavfi -i sine=d=3 " + args +
                          " -shortest " + quoted(out)));
    return out;
  }
  test::TempDir dir;
};

TEST_F(IsoMedia, CountsWhatFfmpegIndexes) {
  const struct {
    const char* name;
    const char* args;
  } cases[] = {
      {"plain.mp4", "-c:v libx264 -c:a aac"},
      {"raw-audio.mov", "-c:v libx264 -c:a pcm_s16le"},
      {"fragments.mp4", "-c:v libx264 -c:a aac -movflags frag_keyframe+empty_moov -g 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = make(c.name, c.args);
    const uint64_t packets = ffprobe_packets(file);
    EXPECT_GT(packets, 75u);
    EXPECT_EQ(declared(file), packets);
    EXPECT_TRUE(VideoDecoder::open_file(file));
  }
  test::write_file(dir / "not-iso.avi", "RIFF\0\0\0\0AVI ");
  EXPECT_FALSE(iso_media_samples(FileSource(dir / "not-iso.avi")).iso);
  const auto matroska = make("not-iso.mkv", "-c:v libx264 -c:a aac");
  EXPECT_FALSE(iso_media_samples(FileSource(matroska)).iso);
  EXPECT_TRUE(VideoDecoder::open_file(matroska));
}

// A few bytes declaring a hundred million samples (or samples packed four bits each, or a fragment of
// samples with no fields of their own, or raw audio of 2^32 samples a chunk) would have FFmpeg index
// them all, gigabytes from kilobytes: such files are refused before FFmpeg opens them, while the
// counts are still told right. A compressed movie header, whose tables cannot be counted, is refused.
TEST_F(IsoMedia, FilesDeclaringFarMoreSamplesAreRefused) {
  const std::string plain = test::read_file(make("plain.mp4", "-c:v libx264 -c:a aac"));
  const std::string raw = test::read_file(make("raw.mov", "-c:v libx264 -c:a pcm_s16le"));
  const std::string fragments =
      test::read_file(make("fragments.mp4", "-c:v libx264 -an -movflags frag_keyframe+empty_moov -g 10"));
  auto full_box = [](const std::string& type, const std::string& fields) {
    return box(type, std::string(4, '\0') + fields);
  };
  const auto hundred_mi_samples = [&](const std::string&) { return full_box("stsz", be32(100) + be32(100u << 20)); };
  std::string many_boxes;
  many_boxes.reserve(size_t(kIsoMostBoxes) * 8);
  for (int i = 0; i < kIsoMostBoxes; ++i) many_boxes += box("free", "");
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t at_least;
    bool bounded = true;
  } cases[] = {
      {"one size for 100 Mi samples", rewrite(plain, {{"stsz", hundred_mi_samples}}), 100u << 20},
      {"4-bit sizes of 16 Mi samples",
       rewrite(plain, {{"stsz",
                        [&](const std::string&) {
                          return full_box("stz2", std::string(3, '\0') + "\x04" + be32(16u << 20) +
                                                      std::string(8u << 20, '\x11'));
                        }}}),
       16u << 20},
      {"raw audio of 2^32 - 1 samples a chunk",
       rewrite(raw, {{"stsc",
                      [&](const std::string&) {
                        return full_box("stsc", be32(1) + be32(1) + be32(0xFFFFFFFF) + be32(1));
                      }}}),
       4u << 20},
      {"a fragment of 100 Mi bare samples", fragments + box("moof", box("traf", full_box("trun", be32(100u << 20)))),
       100u << 20},
      {"a compressed movie header", plain + box("moov", box("cmov", "")), 0, false},
      {"tracks longer than their movie (FFmpeg reads them up to its end)",
       rewrite(plain, {{"trak",
                        [&](const std::string& payload) {
                          const std::string track = box("trak", rewrite(payload, {{"stsz", hundred_mi_samples}}));
                          return be32(track.size() + (1u << 20)) + track.substr(4);
                        }}}),
       100u << 20},
      {"a movie after a first box FFmpeg also takes (junk)",
       box("junk", "") + rewrite(plain, {{"stsz", hundred_mi_samples}}), 100u << 20},
      {"more boxes than are walked before the movie", many_boxes + rewrite(plain, {{"stsz", hundred_mi_samples}}), 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "bomb.mp4";
    test::write_file(file, c.bytes);
    const IsoMediaSamples s = iso_media_samples(FileSource(file));
    EXPECT_EQ(s.bounded, c.bounded);
    EXPECT_GE(s.samples, c.at_least);
    EXPECT_FALSE(VideoDecoder::open_file(file));
    EXPECT_FALSE(VideoDecoder::open_memory(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
  }
}

}  // namespace
}  // namespace kolvanet
