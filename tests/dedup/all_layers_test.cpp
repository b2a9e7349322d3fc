// run_all_dedup over a mixed folder with the real table of layers: all six layers complete and the
// duplicate page's records come back for each through get_dedup_groups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "base/background.h"
#include "dedup/dedup_state.h"
#include "commands/query_fixture.h"
#include "dedup/dedup_results.h"
#include "dedup/dedup_run.h"
#include "dedup/document_fixtures.h"
#include "dedup_fixture.h"
#include "media_fixtures.h"
#include "platform/data_dir_testing.h"

namespace kolvanet {
namespace {

using nlohmann::json;

// The row takes its modified_at from the file on disk, so the file has to be written before the
// insert. The id is read while the write lock is still held, so it belongs to this insert.
int64_t catalogue(Database& db, const std::filesystem::path& path, const std::string& data, const std::string& type) {
  test::write_file(path, data);
  auto w = db.write_lock();
  w->execute(
      "INSERT INTO files (file_path, file_name, file_size, file_type, source, source_type, modified_at) VALUES "
      "(?1, ?2, ?3, ?4, 'C盘', 'local', ?5)",
      path.string(), path.filename().string(), static_cast<int64_t>(data.size()), type,
      test::DedupFixture::mtime_text(path));
  return w->last_insert_rowid();
}

// Stores the floats as raw 4-byte values, so a vector of 512 becomes a blob of 2048 bytes. The
// status is set to done in the same statement, so a row never has one without the other.
void set_embedding(Database& db, int64_t id, const std::vector<float>& v) {
  std::string blob(v.size() * 4, '\0');
  std::memcpy(blob.data(), v.data(), blob.size());  // little-endian on this machine
  auto w = db.write_lock();
  auto st = w->prepare("UPDATE files SET embedding = ?1, embedding_status = 'done' WHERE id = ?2");
  st.bind_blob(1, blob.data(), blob.size());
  st.bind(2, id);
  st.run();
}

// The same size and seed give the same bytes in every run, because the standard fixes the output
// of mt19937. Files that must differ therefore take different seeds.
std::string noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The image is stored uncompressed, so every document is larger than 12000 bytes however short its
// text. Its seed is fixed too, so two documents made here differ in their text alone.
std::string docx(const std::vector<std::string>& paragraphs) {
  return test::make_zip({{"word/document.xml", test::word_document_xml(paragraphs), test::ZipMethod::Deflate},
                         {"word/media/image1.png", noise(12000, 7), test::ZipMethod::Store}});
}

TEST(AllLayers, RunAllDedupOnAMixedFolder) {
  if (!test::have_tool("convert") || !test::have_tool("ffmpeg")) GTEST_SKIP() << "ImageMagick or ffmpeg missing";
  test::QueryFixture fx{false};
  test::TempDir drive;
  replace_data_dir_for_testing(fx.root());
  const auto c = drive.path() / "C";
  Database& db = fx.db();

  // Identical content.
  const std::string bytes = noise(30000, 1);
  catalogue(db, c / "bin/a.bin", bytes, "other");
  catalogue(db, c / "old/a.bin", bytes, "other");
  // The same text as docx and PDF.
  const std::vector<std::string> text = {"Minutes of the meeting", "All members were present"};
  catalogue(db, c / "docs/minutes.docx", docx(text), "document");
  catalogue(db, c / "docs/minutes.pdf", test::make_pdf({text}, 12000), "document");
  // Copy-like names of another document.
  catalogue(db, c / "docs/plan - 副本.docx", docx({"plan one"}), "document");
  catalogue(db, c / "docs/plan - 副本 (2).docx", docx({"the plan, second draft"}), "document");
  // Pictures with stored embeddings: two near copies and one other.
  std::vector<float> e1(512, 0.0f), e2(512, 0.0f), e3(512, 0.0f);
  // All three vectors have length 1: for e2, 0.95² + (1 - 0.95²) = 1. The cosine of e1 and e2 is
  // then 0.95, while e3 stands at right angles to both and scores 0.
  e1[0] = 1.0f;
  e2[0] = 0.95f, e2[1] = std::sqrt(1 - 0.95f * 0.95f);
  e3[5] = 1.0f;
  // These files hold random bytes, not pictures, and differ in size and seed. Neither hashing nor
  // decoding can pair them, which leaves the stored embeddings.
  set_embedding(db, catalogue(db, c / "pics/burst1.jpg", noise(40000, 2), "image"), e1);
  set_embedding(db, catalogue(db, c / "pics/burst2.jpg", noise(41000, 3), "image"), e2);
  set_embedding(db, catalogue(db, c / "pics/other.jpg", noise(42000, 4), "image"), e3);
  // A picture and its smaller re-encoded copy; a video and its re-encoded copy.
  const auto media = c / "media";
  std::filesystem::create_directories(media);
  using test::quoted;
  ASSERT_TRUE(test::run("convert wizard: -resize 1000x1300 " + quoted(media / "wizard.png")));
  ASSERT_TRUE(test::run("convert " + quoted(media / "wizard.png") + " -resize 80% -quality 85 " + quoted(media / "w.jpg")));
  // Ten frames a second for 11 seconds make 110 frames. The second command encodes them again at
  // another quality, so the bytes differ while the pictures and the length stay alike.
  ASSERT_TRUE(test::run("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=10:d=11 -c:v libx264 -pix_fmt yuv420p " +
                        quoted(media / "clip.mp4")));
  ASSERT_TRUE(test::run("ffmpeg -v error -y -i " + quoted(media / "clip.mp4") + " -c:v libx264 -crf 30 " +
                        quoted(media / "clip.mkv")));
  // The tools have already made these files; catalogue writes the bytes it is given back to the
  // same path and adds the row.
  for (const auto& [name, type] : {std::pair{"wizard.png", "image"}, {"w.jpg", "image"}, {"clip.mp4", "video"},
                                   {"clip.mkv", "video"}})
    catalogue(db, media / name, test::read_file(media / name), type);

  auto r = fx.call("run_all_dedup", "{}");
  ASSERT_TRUE(r.ok) << r.json;
  // The command returns before the layers are done, so the events and groups may be read only
  // after this wait.
  ASSERT_TRUE(wait_for_background_jobs(std::chrono::seconds(120)));

  std::vector<std::string> completed;
  for (const auto& [name, payload] : fx.sink->take()) {
    if (name == "dedup:complete") completed.push_back(json::parse(payload)["layer"]);
    if (name == "dedup:all-done") completed.push_back("all-done");
  }
  // The events are collected in the order they were sent, so this also checks the order of the
  // layers and that all-done comes last, once.
  EXPECT_EQ(completed, (std::vector<std::string>{"sha256", "phash", "video", "document", "filename", "semantic",
                                                 "all-done"}));

  // key is the name a page is asked for by, layer the one its groups carry. They differ for phash,
  // video and document, which all report content and are told apart by content_type.
  struct Want {
    const char* key;
    const char* group_id;
    const char* layer;
    json content_type;
    std::vector<std::string> names;  // member names, sorted
  } wants[] = {
      {"sha256", "sha256_1", "sha256", nullptr, {"a.bin", "a.bin"}},
      {"phash", "phash_1", "content", "photo", {"w.jpg", "wizard.png"}},
      {"video", "video_1", "content", "video", {"clip.mkv", "clip.mp4"}},
      {"document", "doc_sha256_1", "content", "document", {"minutes.docx", "minutes.pdf"}},
      {"filename", "filename_1", "filename", nullptr, {"plan - 副本 (2).docx", "plan - 副本.docx"}},
      {"semantic", "semantic_1", "semantic", "photo", {"burst1.jpg", "burst2.jpg"}},
  };
  for (const auto& w : wants) {
    auto page = fx.call("get_dedup_groups", json{{"layer", w.key}, {"offset", 0}, {"limit", 20}}.dump());
    ASSERT_TRUE(page.ok) << w.key << ": " << page.json;
    const json p = json::parse(page.json);
    // A size of 1 also rules out false matches: the two a.bin files share a name, yet the filename
    // layer may list only the 副本 pair.
    ASSERT_EQ(p["groups"].size(), 1u) << w.key << ": " << page.json;
    const json& g = p["groups"][0];
    EXPECT_EQ(g["group_id"], w.group_id);
    EXPECT_EQ(g["layer"], w.layer);
    EXPECT_EQ(g["content_type"], w.content_type);
    std::vector<std::string> names;
    for (const auto& f : g["files"]) names.push_back(f["file_name"]);
    // The files arrive with the best one first, so they are sorted before comparing. A space sorts
    // before a dot, which puts "副本 (2).docx" ahead of "副本.docx".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, w.names) << w.key;
    // The best member first.
    EXPECT_EQ(g["best_file_id"], g["files"][0]["file_id"]) << w.key;
    EXPECT_TRUE(g["files"][0]["is_best"].get<bool>());
  }
}

}  // namespace
}  // namespace kolvanet
