#pragma once
// The drive-like tree the scan benchmarks walk: folders 1 to 8 deep with Chinese and ASCII names, about
// 100 files each; a quarter small JPEGs with EXIF dates and an embedded preview, a few short clips, the
// rest documents of varied (sparse) sizes; times spread over twenty years.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_util.h"
#include "base/parallel.h"

namespace kolvanet::bench {

namespace fs = std::filesystem;

// Samples of the drive-like tree: a small JPEG with EXIF and an embedded preview, a short clip.
struct Samples {
  std::string jpeg, clip;
};

inline Samples make_drive_samples(const fs::path& work) {
  Samples s;
  const fs::path jpg = work / "drive-sample.jpg", thumb = work / "drive-thumb.jpg", mp4 = work / "drive-sample.mp4";
  const std::string cmd = "convert -size 160x120 plasma:fractal " + quoted(jpg) + " && convert -size 32x24 xc:teal " +
                          quoted(thumb) + " && exiftool -q -overwrite_original '-DateTimeOriginal=2019:08:02 09:30:00' " +
                          "'-Model=Drive Cam' '-ThumbnailImage<=" + thumb.string() + "' " + quoted(jpg);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  s.jpeg = bench::run(cmd) ? read(jpg) : std::string("\xFF\xD8\xFF\xD9", 4);
  if (bench::run("ffmpeg -y -f lavfi -i color=c=blue:s=32x32:d=0.2 -c:v mpeg4 -metadata creation_time=2020-05-01T10:00:00Z " +
                 quoted(mp4)))
    s.clip = read(mp4);
  return s;
}

inline uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// N files in folders of about 100, each folder 1 to 8 deep below the root, its components drawn from
// a few dozen Chinese and ASCII names (so folders share their upper levels, as on a drive).
inline void generate_drive(const fs::path& root, size_t files, const Samples& samples) {
  static const char* const kWords[] = {"照片", "Documents", "2019", "旅行", "Work", "项目资料", "Music", "下载",
                                       "Camera", "备份", "Projects", "家庭", "src", "报告", "Downloads", "微信文件",
                                       "old", "视频", "Desktop", "学习", "archive", "合同", "misc", "截图"};
  static const char* const kDocs[][2] = {{"report_", ".pdf"}, {"笔记", ".txt"},  {"budget-", ".xlsx"}, {"合同扫描", ".docx"},
                                         {"track", ".mp3"},   {"setup", ".zip"}, {"notes", ".md"},      {"数据", ".csv"}};
  const size_t folders = std::max<size_t>(1, files / 100);
  parallel_for(folders, std::max(2u, available_cpus()), [&](size_t f, unsigned) {
    const uint64_t hf = mix(f + 1);
    fs::path dir = root;
    const size_t depth = 1 + hf % 8;
    for (size_t k = 0; k + 1 < depth; ++k) dir /= kWords[mix(hf + k) % std::size(kWords)] + std::to_string(mix(hf + k) % 3);
    dir /= std::string(kWords[hf % std::size(kWords)]) + " " + std::to_string(f);
    fs::create_directories(dir);
    for (size_t i = f; i < files; i += folders) {
      const uint64_t h = mix(i * 7919 + 13);
      const unsigned kind = h % 100;
      std::string name;
      const std::string* bytes = nullptr;
      if (kind < 25) {
        name = (kind % 2 ? "IMG_" : "微信图片_") + std::to_string(i) + ".jpg";
        bytes = &samples.jpeg;
      } else if (kind < 28 && !samples.clip.empty()) {
        name = "VID_" + std::to_string(i) + ".mp4";
        bytes = &samples.clip;
      } else {
        const auto& d = kDocs[h % std::size(kDocs)];
        name = d[0] + std::to_string(i) + d[1];
      }
      const fs::path file = dir / name;
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (bytes) {
        if (::write(fd, bytes->data(), bytes->size()) < 0) std::perror("write");
      } else if (::ftruncate(fd, off_t(std::exp2(8.0 + double((h >> 8) % 1700000) / 100000.0))) != 0) {
        std::perror("ftruncate");
      }
      const struct timespec t[2] = {{0, UTIME_OMIT}, {time_t(1104537600 + (h >> 33) % (20ull * 365 * 86400)), 0}};
      ::futimens(fd, t);
      ::close(fd);
    }
  });
}

}  // namespace kolvanet::bench
