// The identical content layer beside rmlint and jdupes, on one generated tree, in one run.
//
//   bench_dedup_identical [WORK_DIR] [--files N] [--min-kb A] [--max-kb B] [--keep] [--no-growth]
//
// Generates N files of A..B KiB (default 20,000 of 40..800 KiB, about 9.5 GB with the copies below),
// of which 10% get a copy elsewhere (every fifth two copies), 5% more take the size of another file
// with different content, and 1% more are that file with one byte changed in the middle (same size,
// same head and tail). Then, each with a cold page cache (drop_caches, else POSIX_FADV_DONTNEED on
// every file) and then warm:
//   rmlint  `rmlint -T df -o fdupes:OUT TREE`
//   jdupes  `jdupes -r -q TREE`
//   ours    the layer on a catalogue of the tree, digests cleared before each first run
// and our second run with nothing changed. Prints times, bytes read (rmlint's and jdupes's from
// /proc/PID/io, ours from the layer's own counter; disk bytes from read_bytes), the ratios against
// rmlint, the floor (the bytes that must be read at the disk's cold sequential rate, measured here),
// whether all three found the same groups, and the verdicts:
//   ours cold ÷ rmlint cold ≤ 1.0; our bytes ÷ rmlint's bytes ≤ 1.2; second run ÷ first ≤ 5%.
// With growth on, it also times a run with nothing to read over catalogues of 10k, 100k and 1M rows.
// Last, "delete every proposed copy": every member but the one proposed to keep goes for good through
// the deletion door, with its checks at the moment of deleting (each copy compared byte for byte with
// the copy that stays), from a cold cache; it prints the time per GB deleted and the bytes read per
// byte deleted (target <= 2.1), checks that every group kept one file of its content, then puts the
// copies back and times rmlint's script `rmlint.sh -d -p` (its byte-for-byte recheck) on the same
// tree from a cold cache (target: ours <= 0.25 of its time).
// The tree is removed at the end unless --keep.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "bench_util.h"
#include "db/database.h"
#include "deletion/deletion_door.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_shared.h"
#include "dedup/sha256_layer.h"

using namespace kolvanet;
namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

extern char** environ;

namespace {

using Groups = std::set<std::vector<std::string>>;

struct Io {
  uint64_t rchar = 0, read_bytes = 0;
};

Io read_io(const std::string& file) {
  Io io;
  std::ifstream in(file);
  std::string key;
  uint64_t value;
  while (in >> key >> value) {
    if (key == "rchar:") io.rchar = value;
    if (key == "read_bytes:") io.read_bytes = value;
  }
  return io;
}

struct ToolRun {
  double seconds = 0;
  Io io;
  int status = -1;
};

// Runs a program with stdout into `out`; reads its /proc/PID/io before reaping it.
ToolRun run_tool(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ToolRun r;
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  r.seconds = seconds_since(start);
  r.io = read_io("/proc/" + std::to_string(pid) + "/io");
  waitpid(pid, &r.status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

// Groups separated by blank lines, one path a line (fdupes's layout, also rmlint's fdupes output).
Groups read_blank_line_groups(const fs::path& file) {
  Groups groups;
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> current;
  auto flush = [&] {
    if (current.size() >= 2) {
      std::sort(current.begin(), current.end());
      groups.insert(current);
    }
    current.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) flush();
    else current.push_back(line);
  }
  flush();
  return groups;
}

struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

void write_random(const fs::path& path, uint64_t size, uint64_t seed) {
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  Rng rng{seed};
  FILE* f = std::fopen(path.c_str(), "wb");
  for (uint64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng.next();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size() * 8));
    std::fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

struct Tree {
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

Tree generate(const fs::path& root, size_t n, uint64_t min_size, uint64_t max_size) {
  Tree t;
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<uint64_t> size_of(min_size, max_size);
  auto place = [&](size_t index) {
    fs::path dir = root / ("d" + std::to_string(index / 500));
    fs::create_directories(dir);
    return dir / ("f" + std::to_string(index) + ".bin");
  };
  std::vector<uint64_t> sizes(n);
  for (size_t i = 0; i < n; ++i) {
    sizes[i] = size_of(rng);
    t.files.push_back(place(i));
    write_random(t.files.back(), sizes[i], i + 1);
  }
  size_t next = n;
  auto add = [&] {
    t.files.push_back(place(next++));
    return t.files.back();
  };
  // Copies of 10% of the files; every fifth gets two.
  for (size_t k = 0; k < n / 10; ++k) {
    const size_t original = (k * 10 + 3) % n;
    for (int c = 0; c < (k % 5 == 0 ? 2 : 1); ++c) fs::copy_file(t.files[original], add());
  }
  // Same size, different content from the first byte.
  for (size_t k = 0; k < n / 20; ++k) {
    const size_t original = (k * 20 + 7) % n;
    write_random(add(), sizes[original], 1000000007ull + k);
  }
  // Same size, same head and tail, one byte different in the middle.
  for (size_t k = 0; k < n / 100; ++k) {
    const size_t original = (k * 100 + 11) % n;
    const fs::path p = add();
    fs::copy_file(t.files[original], p);
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(sizes[original] / 2));
    f.put('\x5A' ^ static_cast<char>(k));
  }
  for (const auto& p : t.files) t.bytes += fs::file_size(p);
  return t;
}

bool drop_caches_works = true;

void make_cold(const Tree& t, const fs::path& data) {
  ::sync();
  if (drop_caches_works) {
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "3" << std::endl;
    if (out.good()) return;
    drop_caches_works = false;
  }
  auto drop = [](const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  for (const auto& p : t.files) drop(p);
  for (const auto& e : fs::directory_iterator(data)) drop(e.path());
}

void catalogue(Database& db, const Tree& t) {
  auto w = db.write_lock();
  in_transaction(*w, [&] {
    for (const auto& p : t.files) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      w->execute(
          "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
          "(?1, ?2, ?3, 'other', 'C盘', 'local', ?4)",
          p.string(), p.filename().string(), static_cast<int64_t>(st.st_size), local_time_text(st.st_mtim.tv_sec));
    }
  });
}

struct LayerRun {
  double seconds = 0;
  uint64_t bytes = 0, hashed = 0, disk = 0;
  Groups groups;
};

// The layer over the whole catalogue, counting into `stats`.
std::vector<DedupGroup> identical_groups(Database& db, IdenticalStats& stats) {
  std::vector<std::string> sources;
  DedupProgressSink sink = [](DedupProgress) {};
  KeepScorer keep;
  LayerIssues issues;
  DedupLayerContext ctx{db, sources, sink, keep, issues};
  return find_identical_files(ctx, &stats);
}

LayerRun run_layer(Database& db) {
  IdenticalStats stats;
  const Io before = read_io("/proc/self/io");
  const auto start = Clock::now();
  auto groups = identical_groups(db, stats);
  LayerRun r;
  r.seconds = seconds_since(start);
  r.disk = read_io("/proc/self/io").read_bytes - before.read_bytes;
  r.bytes = stats.bytes_read;
  r.hashed = stats.files_hashed;
  for (const auto& g : groups) {
    std::vector<std::string> paths;
    for (const auto& f : g.files) paths.push_back(f.file_path);
    std::sort(paths.begin(), paths.end());
    r.groups.insert(paths);
  }
  return r;
}

void clear_digests(Database& db) { db.write_lock()->execute("UPDATE files SET sha256_hash = NULL"); }

double gb(uint64_t b) { return static_cast<double>(b) / 1e9; }

// Deletes every proposed copy through the door, from a cold cache, and reports the time per GB
// deleted and the bytes read per byte deleted (each copy and the copy that stays are read whole).
// Then puts the deleted copies back and lets rmlint's own script delete the copies rmlint proposes,
// with its byte-for-byte recheck (`rmlint.sh -d -p`), from a cold cache, for comparison. Answers
// whether every group kept a file of its content and the targets held.
bool delete_every_copy(Database& db, const Tree& t, const fs::path& data, const fs::path& out, const fs::path& root,
                       const LayerRun& analysis, const ToolRun& rmlint) {
  IdenticalStats stats;
  auto groups = identical_groups(db, stats);
  resolve_member_identity(groups);
  order_group_members(groups);
  std::vector<int64_t> ids;
  std::vector<std::pair<std::string, std::string>> restore;  // deleted copy, the copy that stays
  uint64_t bytes = 0;
  for (const auto& g : groups)
    for (const auto& f : g.files)
      if (!f.is_best) {
        ids.push_back(f.file_id);
        bytes += f.file_size;
        restore.emplace_back(f.file_path, g.files.front().file_path);
      }
  const AppHandle app(std::make_shared<AppCore>());
  make_cold(t, data);
  DeletionOptions options;
  options.permanent = true;
  DeletionServices services;
  services.app = app;
  services.stored_groups = [&groups] { return stored_groups_of(groups); };
  const SourceGuard anything = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  const Io before = read_io("/proc/self/io");
  const auto start = Clock::now();
  const auto result = remove_catalogued_files(db, ids, options, anything, services);
  const double secs = seconds_since(start);
  const Io after = read_io("/proc/self/io");
  bool kept_all = true;
  for (const auto& g : groups) {
    bool any = false;
    for (const auto& f : g.files) any = any || fs::exists(f.file_path);
    if (!any && kept_all) {
      std::printf("  a group lost every file:");
      for (const auto& f : g.files) std::printf(" %s%s", f.file_path.c_str(), f.is_best ? " (best)" : "");
      std::printf("\n");
    }
    kept_all = kept_all && any;
  }
  const double per_byte = bytes ? double(result.bytes_compared) / double(bytes) : 0.0;
  std::printf("\nDelete every proposed copy (for good, each compared byte for byte with the copy that stays at the "
              "moment of deleting, cold cache):\n");
  std::printf("  ours          %llu of %zu copies, %.2f GB, in %.2f s: %.2f s per GB deleted; file bytes compared "
              "%.2f x the deleted bytes, read from the disk %.2f x; every group kept a copy: %s\n",
              static_cast<unsigned long long>(result.files_deleted), ids.size(), gb(bytes), secs,
              bytes ? secs / gb(bytes) : 0.0, per_byte,
              bytes ? static_cast<double>(after.read_bytes - before.read_bytes) / static_cast<double>(bytes) : 0.0,
              kept_all ? "yes" : "NO");
  if (!result.errors.empty()) std::printf("  first refusal: %s\n", result.errors.front().c_str());

  // The same tree again for rmlint's script: the deleted copies put back from the copies that stayed.
  for (const auto& [copy, kept] : restore) fs::copy_file(kept, copy, fs::copy_options::overwrite_existing);
  const fs::path script = out / "rmlint.sh";
  run_tool({"rmlint", "-T", "df", "-o", "sh:" + script.string(), "-o", "summary:" + (out / "summary.txt").string(),
            root.string()},
           out / "rmlint-sh.stdout");
  make_cold(t, data);
  const ToolRun sh = run_tool({"sh", script.string(), "-d", "-p"}, out / "rmlint-sh-run.stdout");
  size_t left = 0;
  for (const auto& p : t.files) left += fs::exists(p);
  const double sh_per_gb = bytes ? sh.seconds / gb(bytes) : 0.0;
  std::printf("  rmlint.sh -d -p  %.2f s: %.2f s per GB deleted; bytes read %.2f x the deleted bytes, from the disk "
              "%.2f x; files left %zu (ours left %zu)\n",
              sh.seconds, sh_per_gb, bytes ? double(sh.io.rchar) / double(bytes) : 0.0,
              bytes ? double(sh.io.read_bytes) / double(bytes) : 0.0, left,
              t.files.size() - size_t(result.files_deleted));
  const double time_ratio = sh.seconds > 0 ? secs / sh.seconds : 0.0;
  std::printf("  bytes read per byte deleted %.2f (target <= 2.1): %s\n", per_byte, per_byte <= 2.1 ? "PASS" : "FAIL");
  std::printf("  time ours / rmlint.sh -d -p %.3f (target <= 0.25): %s\n", time_ratio,
              time_ratio <= 0.25 ? "PASS" : "FAIL");
  const double with_time = (analysis.seconds + secs) / rmlint.seconds;
  const double with_bytes =
      static_cast<double>(analysis.bytes + (after.rchar - before.rchar)) / static_cast<double>(rmlint.io.rchar);
  std::printf("  analysis and deletion checks together / rmlint's analysis: time %.2f, bytes %.2f\n", with_time,
              with_bytes);
  return kept_all && result.files_deleted == ids.size();
}

// Cold sequential read rate of this disk: one file of 1 GiB written and read back with a cold cache.
double disk_rate(const fs::path& work, const Tree& t, const fs::path& data) {
  const fs::path probe = work / "rate.bin";
  write_random(probe, 1ull << 30, 99);
  make_cold(t, data);
  int fd = ::open(probe.c_str(), O_RDONLY);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buf(1 << 20);
  uint64_t done = 0;
  const auto start = Clock::now();
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) done += static_cast<uint64_t>(n);
  const double seconds = seconds_since(start);
  ::close(fd);
  fs::remove(probe);
  return static_cast<double>(done) / seconds;
}

void growth(const fs::path& work) {
  std::printf("\nA run with nothing to read, by catalogue size (unique sizes, 1%% in stored groups):\n");
  for (size_t rows : {10000ul, 100000ul, 1000000ul}) {
    const fs::path dir = work / ("growth-" + std::to_string(rows));
    auto db = Database::open(dir);
    {
      auto w = db->write_lock();
      in_transaction(*w, [&] {
        for (size_t i = 0; i < rows; ++i) {
          const bool grouped = i % 100 < 1;
          w->execute(
              "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, sha256_hash) "
              "VALUES (?1, 'x.bin', ?2, 'other', 'C盘', 'local', ?3)",
              "/nonexistent/g/" + std::to_string(i) + ".bin", static_cast<int64_t>(20000 + i),
              grouped ? std::optional<std::string>("d" + std::to_string(i / 200)) : std::nullopt);
        }
      });
    }
    auto r = run_layer(*db);
    std::printf("  %8zu rows: %.3f s, %zu groups\n", rows, r.seconds, r.groups.size());
    db.reset();
    fs::remove_all(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  size_t files = 20000;
  uint64_t min_kb = 40, max_kb = 800;
  bool keep = false, with_growth = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::stoul(argv[++i]);
    else if (a == "--min-kb" && i + 1 < argc) min_kb = std::stoul(argv[++i]);
    else if (a == "--max-kb" && i + 1 < argc) max_kb = std::stoul(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--no-growth") with_growth = false;
    else work = a;
  }
  if (work.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "bench-dedup-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  const fs::path root = work / "tree", data = work / "data", out = work / "out";
  fs::create_directories(out);

  auto start = Clock::now();
  Tree tree = generate(root, files, min_kb * 1024, max_kb * 1024);
  std::printf("Tree: %zu files, %.2f GB, made in %.0f s\n", tree.files.size(), gb(tree.bytes), seconds_since(start));
  auto db = Database::open(data);
  catalogue(*db, tree);
  const double rate = disk_rate(work, tree, data);

  const std::vector<std::string> rmlint = {"rmlint", "-T", "df", "-o", "fdupes:" + (out / "rmlint.txt").string(),
                                           root.string()};
  const std::vector<std::string> jdupes = {"jdupes", "-r", "-q", root.string()};

  make_cold(tree, data);
  ToolRun rm_cold = run_tool(rmlint, out / "rmlint.stdout");
  Groups rm_groups = read_blank_line_groups(out / "rmlint.txt");
  make_cold(tree, data);
  ToolRun jd_cold = run_tool(jdupes, out / "jdupes.txt");
  Groups jd_groups = read_blank_line_groups(out / "jdupes.txt");
  make_cold(tree, data);
  LayerRun ours_cold = run_layer(*db);
  LayerRun ours_second = run_layer(*db);

  ToolRun rm_warm = run_tool(rmlint, out / "rmlint.stdout");
  ToolRun jd_warm = run_tool(jdupes, out / "jdupes.txt");
  clear_digests(*db);
  LayerRun ours_warm = run_layer(*db);

  uint64_t grouped_bytes = 0;
  for (const auto& g : ours_cold.groups)
    for (const auto& p : g) grouped_bytes += fs::file_size(p);

  std::printf("Cold sequential read rate of this disk: %.0f MB/s (%s)\n", rate / 1e6,
              drop_caches_works ? "drop_caches" : "POSIX_FADV_DONTNEED");
  std::printf("\n%-22s %9s %9s %12s %12s %8s\n", "", "cold s", "warm s", "bytes read", "disk bytes", "groups");
  std::printf("%-22s %9.2f %9.2f %10.2fGB %10.2fGB %8zu\n", "rmlint -T df", rm_cold.seconds, rm_warm.seconds,
              gb(rm_cold.io.rchar), gb(rm_cold.io.read_bytes), rm_groups.size());
  std::printf("%-22s %9.2f %9.2f %10.2fGB %10.2fGB %8zu\n", "jdupes -r", jd_cold.seconds, jd_warm.seconds,
              gb(jd_cold.io.rchar), gb(jd_cold.io.read_bytes), jd_groups.size());
  std::printf("%-22s %9.2f %9.2f %10.2fGB %10.2fGB %8zu\n", "identical layer", ours_cold.seconds, ours_warm.seconds,
              gb(ours_cold.bytes), gb(ours_cold.disk), ours_cold.groups.size());
  std::printf("%-22s %9.3f %9s %10.4fGB %10.4fGB %8zu\n", "  second run", ours_second.seconds, "", gb(ours_second.bytes),
              gb(ours_second.disk), ours_second.groups.size());
  std::printf("Floor: the grouped files read once at the disk's rate: %.2f GB, %.2f s\n", gb(grouped_bytes),
              static_cast<double>(grouped_bytes) / rate);
  std::printf("Full hash of every same-size file would read: %.2f GB\n", [&] {
    std::map<uint64_t, std::pair<int, uint64_t>> by;
    for (const auto& p : tree.files) {
      auto s = fs::file_size(p);
      by[s].first++;
      by[s].second += s;
    }
    uint64_t sum = 0;
    for (auto& [s, v] : by)
      if (v.first > 1) sum += v.second;
    return gb(sum);
  }());

  const bool same = ours_cold.groups == rm_groups && ours_cold.groups == jd_groups && ours_warm.groups == rm_groups &&
                    ours_second.groups == rm_groups;
  const double time_ratio = ours_cold.seconds / rm_cold.seconds;
  const double warm_ratio = ours_warm.seconds / rm_warm.seconds;
  const double bytes_ratio = static_cast<double>(ours_cold.bytes) / static_cast<double>(rm_cold.io.rchar);
  const double second_ratio = ours_second.seconds / ours_cold.seconds;
  std::printf("\nSame groups in all three: %s\n", same ? "yes" : "NO");
  std::printf("cold time ours/rmlint %.2f (target <= 1.0): %s   [warm %.2f; jdupes cold %.2f]\n", time_ratio,
              time_ratio <= 1.0 ? "PASS" : "FAIL", warm_ratio, ours_cold.seconds / jd_cold.seconds);
  std::printf("bytes ours/rmlint %.2f (target <= 1.2): %s\n", bytes_ratio, bytes_ratio <= 1.2 ? "PASS" : "FAIL");
  std::printf("second run / first %.2f%% (target <= 5%%): %s\n", 100 * second_ratio,
              second_ratio <= 0.05 ? "PASS" : "FAIL");

  const bool kept_all = delete_every_copy(*db, tree, data, out, root, ours_cold, rm_cold);

  db.reset();
  if (with_growth) growth(work);
  if (!keep) fs::remove_all(work);
  return same && kept_all ? 0 : 1;
}
