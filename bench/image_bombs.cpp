// Peak memory of a hostile folder: twelve 4 KB PNGs that each claim 10000 × 10000 pixels, their
// thumbnails requested together on our pool, beside libvips (twelve vipsthumbnail processes at once)
// on the same files. Then twelve real 6000 × 4000 PNGs the same way, to show what real pictures of
// that kind cost. Peak resident memory in MiB; the bombs' verdict wants less than 100 MiB of ours.
//
//   bench_image_bombs [WORK_DIR]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "thumbnail/thumbnail_builders.h"
#include "thumbnail/thumbnail_pool.h"

using namespace kolvanet;
namespace fs = std::filesystem;

namespace {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return be32(uint32_t(data.size())) + body +
         be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}
// An RGB PNG whose IDAT holds `rows` deflated rows of grey, with a little noise when `noisy`.
std::string png(uint32_t w, uint32_t h, uint32_t rows, bool noisy) {
  const size_t row = 1 + size_t(w) * 3;
  std::string raw(size_t(rows) * row, '\x40');
  uint32_t noise = 1;
  for (size_t y = 0; y < rows; ++y) {
    raw[y * row] = 0;
    for (size_t x = 1; noisy && x < std::min<size_t>(row, 4096); x += 7) raw[y * row + x] = char((noise = noise * 1103515245 + 12345) >> 24);
  }
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
  packed.resize(size);
  return "\x89PNG\r\n\x1A\n" + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

long peak_mib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Thumbnails of the files on a pool of our size, in a child process so that each phase has its own
// peak; answers the child's peak and how many thumbnails were made.
std::pair<long, int> ours(const std::vector<fs::path>& files, const fs::path& cache) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int made = 0;
    {
      ThumbnailManager manager{cache};
      ThumbnailPool pool(thumbnail_thread_count());
      std::atomic<int> count{0};
      for (const auto& f : files)
        pool.submit([&, f] { count += build_local_thumbnail(manager, f.string(), false).has_value(); });
      pool.wait_idle();
      made = count;
    }
    const std::string answer = std::to_string(peak_mib()) + " " + std::to_string(made);
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  long peak = -1;
  int made = 0;
  if (n > 0) std::sscanf(buf, "%ld %d", &peak, &made);
  return {peak, made};
}

// vipsthumbnail on every file at once, one process each: the sum of their peaks.
long vips(const std::vector<fs::path>& files, const fs::path& out) {
  std::vector<pid_t> pids;
  for (size_t i = 0; i < files.size(); ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string target = (out / ("v" + std::to_string(i) + ".jpg")).string();
      ::execlp("vipsthumbnail", "vipsthumbnail", files[i].c_str(), "--size", "300", "-o", target.c_str(), nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  long sum = 0;
  for (pid_t pid : pids) {
    int status = 0;
    struct rusage u {};
    if (::wait4(pid, &status, 0, &u) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127) return -1;
    sum += u.ru_maxrss / 1024;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kolvanet-bench-bombs";
  fs::create_directories(work);
  std::vector<fs::path> bombs, real;
  const std::string bomb = png(10000, 10000, 64, false), picture = png(6000, 4000, 4000, true);
  for (int i = 0; i < 12; ++i) {
    bombs.push_back(work / ("bomb" + std::to_string(i) + ".png"));
    std::ofstream(bombs.back(), std::ios::binary) << bomb;
    real.push_back(work / ("real" + std::to_string(i) + ".png"));
    std::ofstream(real.back(), std::ios::binary) << picture;
  }
  std::printf("pool of %zu threads; bomb file %zu bytes, real file %zu bytes\n", thumbnail_thread_count(), bomb.size(),
              picture.size());
  std::printf("%-40s %14s %12s %18s\n", "12 files requested together", "ours peak MiB", "thumbnails",
              "vipsthumbnail MiB");
  for (const auto& [label, files] : {std::pair{"4 KB PNGs claiming 10000 x 10000", bombs},
                                      std::pair{"real 6000 x 4000 PNGs", real}}) {
    fs::remove_all(work / "cache");
    const auto [peak, made] = ours(files, work / "cache");
    const long reference = vips(files, work);
    std::printf("%-40s %14ld %12d %18s\n", label, peak, made,
                reference < 0 ? "not installed" : std::to_string(reference).c_str());
    if (files == bombs) std::printf("verdict: %s\n", peak < 100 ? "bombs refused without a large allocation" : "TOO MUCH MEMORY");
  }
  fs::remove_all(work);
  return 0;
}
