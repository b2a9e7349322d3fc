// The identical content layer on real files: digests as sha256sum computes them, the head-and-tail
// pre-stage, changed files, new copies of hashed files and the source filter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>

#include "dedup/sha256_layer.h"
#include "dedup_fixture.h"

namespace kolvanet {
namespace {

using test::DedupFixture;

std::string sha256sum(const std::filesystem::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  size_t n = f ? std::fread(buf, 1, 64, f) : 0;
  if (f) ::pclose(f);
  return std::string(buf, n);
}

// Deterministic content of `size` bytes; `variant` changes the byte at `where`.
std::string content(size_t size, char seed, size_t where = 0, char variant = 0) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  if (variant) s[where] = variant;
  return s;
}

struct LayerRun {
  std::vector<std::string> sources;
  std::vector<DedupProgress> progress;
  IdenticalStats stats;
  std::atomic<bool> cancel{false};
  std::vector<DedupGroup> operator()(DedupFixture& fx) {
    DedupProgressSink sink = [&](DedupProgress p) { progress.push_back(std::move(p)); };
    KeepScorer keep;
    LayerIssues issues;
    DedupLayerContext ctx{*fx.db, sources, sink, keep, issues};
    ctx.cancel = &cancel;
    return find_identical_files(ctx, &stats);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.push_back(p.phase + " " + p.message);
    return out;
  }
};

std::vector<std::vector<int64_t>> member_ids(const std::vector<DedupGroup>& groups) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& g : groups) {
    std::vector<int64_t> ids;
    for (const auto& f : g.files) ids.push_back(f.file_id);
    std::sort(ids.begin(), ids.end());
    out.push_back(ids);
  }
  return out;
}

TEST(IdenticalLayer, PrestageDigestsAndGroups) {
  DedupFixture fx;
  const auto d = fx.dir.path() / "C";
  const int64_t a1 = fx.add_file(d / "a.txt", content(20000, 'a'));
  const int64_t a2 = fx.add_file(d / "sub/a - 副本.txt", content(20000, 'a'));
  const int64_t b1 = fx.add_file(d / "b1.bin", content(30000, 'b'));  // same size, other head
  const int64_t b2 = fx.add_file(d / "b2.bin", content(30000, 'c'));
  const int64_t c1 = fx.add_file(d / "c1.bin", content(40000, 'd'));  // same head and tail, other middle
  const int64_t c2 = fx.add_file(d / "c2.bin", content(40000, 'd', 20000, 'x'));
  const int64_t u = fx.add_file(d / "u.bin", content(50000, 'e'));
  const int64_t s1 = fx.add_file(d / "s1.bin", content(10240, 'f'));  // not above 10,240 bytes
  const int64_t s2 = fx.add_file(d / "s2.bin", content(10240, 'f'));

  LayerRun run;
  auto groups = run(fx);
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  EXPECT_EQ(g.group_id, "sha256_1");
  EXPECT_EQ(to_json(g.layer), "\"sha256\"");
  EXPECT_FALSE(g.content_type);
  EXPECT_EQ(g.match_reason, "文件内容 SHA-256 完全一致");
  EXPECT_EQ(g.total_size_bytes, 40000u);
  EXPECT_EQ(g.best_file_id, a1);  // the copy-like name in a deeper folder scores lower
  EXPECT_EQ(member_ids(groups), (std::vector<std::vector<int64_t>>{{a1, a2}}));
  for (const auto& f : g.files) EXPECT_EQ(f.match_confidence, 1.0);

  EXPECT_EQ(fx.digest(a1), sha256sum(d / "a.txt"));
  EXPECT_EQ(fx.digest(a2), sha256sum(d / "a.txt"));
  EXPECT_EQ(fx.digest(c1), sha256sum(d / "c1.bin"));
  EXPECT_EQ(fx.digest(c2), sha256sum(d / "c2.bin"));
  for (int64_t id : {b1, b2, u, s1, s2}) EXPECT_FALSE(fx.digest(id)) << id;
  // Heads and tails of six files, then four files whole.
  EXPECT_EQ(run.stats.bytes_read.load(), 6u * 8192 + 2 * 20000 + 2 * 40000);
  EXPECT_EQ(run.messages(), (std::vector<std::string>{"prescreen 比对文件首尾: 0/6", "prescreen 比对文件首尾: 6/6",
                                                      "hashing 计算 SHA-256: 0/4", "hashing 计算 SHA-256: 4/4"}));

  // Nothing changed: the stored digests group again; only the undecided pair is screened again.
  LayerRun again;
  EXPECT_EQ(member_ids(again(fx)), member_ids(groups));
  EXPECT_EQ(again.stats.bytes_read.load(), 2u * 8192);
  EXPECT_EQ(again.stats.files_hashed.load(), 0u);
}

TEST(IdenticalLayer, NoSharedSizeReadsNothingAndSendsNothing) {
  DedupFixture fx;
  fx.add_file(fx.dir.path() / "x.bin", content(20000, 'a'));
  fx.add_file(fx.dir.path() / "y.bin", content(20001, 'a'));
  LayerRun run;
  EXPECT_TRUE(run(fx).empty());
  EXPECT_TRUE(run.progress.empty());
  EXPECT_EQ(run.stats.bytes_read.load(), 0u);
}

// With the cancel asked, the layer stops before it reads a file and stores no digest.
TEST(IdenticalLayer, CancelStopsBeforeReading) {
  DedupFixture fx;
  fx.add_file(fx.dir.path() / "x.bin", content(30000, 'a'));
  fx.add_file(fx.dir.path() / "y.bin", content(30000, 'a', 15000, 'z'));
  LayerRun run;
  run.cancel = true;
  EXPECT_THROW(run(fx), DedupCancelled);
  EXPECT_EQ(run.stats.bytes_read.load(), 0u);
  {
    auto c = fx.db->conn();
    auto st = c->prepare_once("SELECT COUNT(*) FROM files WHERE sha256_hash IS NOT NULL");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0);
  }
  LayerRun after;
  EXPECT_TRUE(after(fx).empty());
  EXPECT_EQ(after.stats.files_hashed.load(), 2u);
}

TEST(IdenticalLayer, ChangedFileIsNotGroupedOnItsOldDigest) {
  DedupFixture fx;
  const auto d = fx.dir.path() / "C";
  const int64_t a1 = fx.add_file(d / "a1.txt", content(20000, 'a'));
  const int64_t a2 = fx.add_file(d / "a2.txt", content(20000, 'a'));
  const int64_t a3 = fx.add_file(d / "a3.txt", content(20000, 'a'));
  ASSERT_EQ(member_ids(LayerRun{}(fx)), (std::vector<std::vector<int64_t>>{{a1, a2, a3}}));

  // Edited in place, same size, a later modification time; the catalogue has not seen it yet.
  test::write_file(d / "a2.txt", content(20000, 'a', 100, 'z'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1900000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a2.txt").c_str(), times, 0), 0);
  LayerRun after_edit;
  EXPECT_EQ(member_ids(after_edit(fx)), (std::vector<std::vector<int64_t>>{{a1, a3}}));
  EXPECT_EQ(after_edit.stats.digests_cleared.load(), 1u);
  EXPECT_FALSE(fx.digest(a2));

  // Once a scan has recorded the new state, the file is hashed again, and stays out of the group.
  fx.db->write_lock()->execute("UPDATE files SET modified_at = ?1 WHERE id = ?2", DedupFixture::mtime_text(d / "a2.txt"),
                               a2);
  LayerRun rescanned;
  EXPECT_EQ(member_ids(rescanned(fx)), (std::vector<std::vector<int64_t>>{{a1, a3}}));
  EXPECT_EQ(fx.digest(a2), sha256sum(d / "a2.txt"));
}

// A file hashed while its digest was alone, edited since, and then matched by a new file with its
// old content: the new file's only copy must not be offered as a duplicate of the edited file.
TEST(IdenticalLayer, EditedFileDoesNotPairWithANewCopyOfItsOldContent) {
  DedupFixture fx;
  const auto d = fx.dir.path() / "C";
  const int64_t a = fx.add_file(d / "a.txt", content(20000, 'a'));
  const int64_t c = fx.add_file(d / "c.txt", content(20000, 'a', 10000, 'x'));  // same edges, other middle
  EXPECT_TRUE(LayerRun{}(fx).empty());
  ASSERT_TRUE(fx.digest(a) && fx.digest(c));

  test::write_file(d / "a.txt", content(20000, 'a', 100, 'z'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1900000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a.txt").c_str(), times, 0), 0);
  fx.add_file(d / "new.txt", content(20000, 'a'));
  LayerRun run;
  EXPECT_TRUE(run(fx).empty());
  EXPECT_FALSE(fx.digest(a));
  EXPECT_EQ(run.stats.digests_cleared.load(), 1u);
}

TEST(IdenticalLayer, NewFilesAreComparedWithHashedOnesOfTheirSize) {
  DedupFixture fx;
  const auto d = fx.dir.path() / "C";
  const int64_t a1 = fx.add_file(d / "a1.txt", content(100000, 'a'));
  const int64_t a2 = fx.add_file(d / "a2.txt", content(100000, 'a'));
  LayerRun first;
  first(fx);
  // A new copy, and a new file of that size with other content, each the only new file of its kind.
  const int64_t a3 = fx.add_file(d / "later/a1.txt", content(100000, 'a'));
  const int64_t other = fx.add_file(d / "later/other.txt", content(100000, 'q'));
  LayerRun second;
  EXPECT_EQ(member_ids(second(fx)), (std::vector<std::vector<int64_t>>{{a1, a2, a3}}));
  EXPECT_EQ(second.stats.bytes_read.load(), 4u * 8192 + 100000);  // four edges, one whole file
  EXPECT_FALSE(fx.digest(other));
  LayerRun third;
  third(fx);
  EXPECT_EQ(third.stats.bytes_read.load(), 4u * 8192);
  // A small file: reading it whole costs less than the edges of its size's files.
  const int64_t b1 = fx.add_file(d / "b1.txt", content(12000, 'b'));
  const int64_t b2 = fx.add_file(d / "b2.txt", content(12000, 'b'));
  LayerRun fourth;
  fourth(fx);
  const int64_t b3 = fx.add_file(d / "b3.txt", content(12000, 'b'));
  LayerRun fifth;
  auto groups = fifth(fx);
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(fifth.stats.bytes_read.load(), 4u * 8192 + 12000);  // the other's pair again, then b3 whole
  EXPECT_TRUE(fx.digest(b1) && fx.digest(b2) && fx.digest(b3));
}

TEST(IdenticalLayer, OnlyTheChosenSourcesAreGrouped) {
  DedupFixture fx;
  const auto d = fx.dir.path();
  fx.add_file(d / "C/a.txt", content(20000, 'a'), "C盘");
  fx.add_file(d / "E/a.txt", content(20000, 'a'), "E盘", "usb");
  const int64_t b1 = fx.add_file(d / "C/b1.txt", content(30000, 'b'), "C盘");
  const int64_t b2 = fx.add_file(d / "C/b2.txt", content(30000, 'b'), "C盘");
  LayerRun run;
  run.sources = {"C盘"};
  EXPECT_EQ(member_ids(run(fx)), (std::vector<std::vector<int64_t>>{{b1, b2}}));
  LayerRun all;
  EXPECT_EQ(all(fx).size(), 2u);
}

TEST(IdenticalLayer, BestIsTheFirstOfTheHighestScores) {
  std::vector<DuplicateFile> members(3);
  for (int i = 0; i < 3; ++i) {
    members[i].file_id = 10 + i;
    members[i].file_size = 5;
    members[i].quality_score = i == 0 ? 0.5 : 0.8;
  }
  auto g = build_sha256_group(4, members);
  EXPECT_EQ(g.group_id, "sha256_4");
  EXPECT_EQ(g.best_file_id, 11);
  EXPECT_TRUE(g.files[1].is_best && !g.files[0].is_best && !g.files[2].is_best);
  EXPECT_EQ(g.total_size_bytes, 15u);
}

}  // namespace
}  // namespace kolvanet
