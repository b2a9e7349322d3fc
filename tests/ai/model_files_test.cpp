// The model download against a loopback file server with real Range support.
#include <gtest/gtest.h>

#include "ai/model_files.h"
#include "base/errors.h"
#include "model_server.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using test::ModelFileServer;

// One download scenario: a loopback server holding all the model files, an empty target folder,
// and a record of what the downloader asked for and reported. Tests first place partial files or
// script server replies, then call run(), and may call it again on the same object to play the
// next attempt in the same folder. The callbacks from fetch() capture `this`, so the object must
// outlive them and stay where it is.
struct Download {
  ModelFileServer server;
  test::TempDir dir;
  std::map<std::string, std::string> content;
  std::vector<int> percents;
  std::vector<std::string> asked;

  Download() {
    unsigned seed = 1;
    for (const char* name : kModelFiles) {
      // Every file gets its own length and bytes, so swapped files would be noticed. The lengths
      // are 201,000, 202,000, 203,000 and 204,000 in kModelFiles order.
      content[name] = test::model_bytes(200000 + 1000 * seed, seed);
      server.put(name, content[name]);
      ++seed;
    }
  }
  ModelFetch fetch() {
    ModelFetch f;
    f.address = [this](const std::string& name) {
      asked.push_back(name);
      return server.url(name);
    };
    f.progress = [this](int p) { percents.push_back(p); };
    return f;
  }
  // Runs the download; answers the failure text, or "" when it succeeded.
  std::string run() {
    // Only CommandError becomes text; any other exception escapes and fails the test.
    try {
      ensure_model_files(dir.path(), fetch());
      return "";
    } catch (const CommandError& e) {
      return e.what();
    }
  }
  std::filesystem::path part(const std::string& name) const { return model_part_file(dir / name); }
  void expect_complete() const {
    for (const char* name : kModelFiles) {
      EXPECT_EQ(test::read_file(dir / name), content.at(name)) << name;
      EXPECT_FALSE(std::filesystem::exists(part(name))) << name;
    }
  }
};

TEST(ModelDownload, PartFileReplacesTheExtension) {
  EXPECT_EQ(model_part_file("/m/cn_clip_vision.onnx"), "/m/cn_clip_vision.part");
  EXPECT_EQ(model_part_file("/m/whiten_params.bin"), "/m/whiten_params.part");
}

TEST(ModelDownload, FreshDownloadFetchesEveryFileInOrderWithProgress) {
  Download d;
  ASSERT_EQ(d.run(), "");
  d.expect_complete();
  EXPECT_EQ(d.asked, std::vector<std::string>(kModelFiles.begin(), kModelFiles.end()));
  // Even a fresh download sends a Range header, starting at byte 0.
  EXPECT_EQ(d.server.ranges(), std::vector<std::string>(4, "bytes=0-"));
  // Per file the percentages rise without repeats and end at 100.
  int files_done = 0, last = -1;
  // A drop marks the next file, and resetting to -1 lets that file begin at 0. A repeated value is
  // not a drop, so it fails the comparison: 99, 100, 0 passes, but 99, 99 does not.
  for (int p : d.percents) {
    if (p < last) last = -1;  // the next file starts again
    EXPECT_GT(p, last);
    last = p;
    if (p == 100) ++files_done;
  }
  EXPECT_EQ(files_done, 4);

  // Everything present: nothing is asked of anybody.
  d.asked.clear();
  d.percents.clear();
  ASSERT_EQ(d.run(), "");
  EXPECT_TRUE(d.asked.empty());
  EXPECT_TRUE(d.percents.empty());
}

TEST(ModelDownload, ResumesAPartialFileByteForByte) {
  Download d;
  const std::string vision = kModelFiles[0];
  // The partial file is a true prefix, so a gap or an overlap at the joint would show in the byte
  // comparison.
  test::write_file(d.part(vision), d.content[vision].substr(0, 150000));
  ASSERT_EQ(d.run(), "");
  d.expect_complete();
  EXPECT_EQ(d.server.ranges()[0], "bytes=150000-");
  // The first percentage already counts the bytes that were there (150,000 of 201,000: 74 %).
  ASSERT_FALSE(d.percents.empty());
  EXPECT_GE(d.percents.front(), 74);
}

TEST(ModelDownload, ACompletePartialFileTakesItsNameOnA416WithItsLength) {
  // The first round leaves the 416 to the server library, because the requested range starts past
  // the end; the second scripts the reply with an explicit length.
  for (std::optional<std::string> range : {std::optional<std::string>{}, std::optional<std::string>{"bytes */201000"}}) {
    Download d;
    const std::string vision = kModelFiles[0];
    test::write_file(d.part(vision), d.content[vision]);  // 201,000 bytes: the whole file
    if (range) d.server.reply(vision, {.status = 416, .content_range = range});
    ASSERT_EQ(d.run(), "");
    d.expect_complete();
    // The last byte has index 200,999, so a resume from 201,000 asks for nothing that exists.
    EXPECT_EQ(d.server.ranges()[0], "bytes=201000-");
  }
}

TEST(ModelDownload, A416ThatDoesNotNameThePartialLengthFailsAndDropsThePartialFile) {
  const std::string vision = kModelFiles[0];
  // None of these replies confirms the 3,000 bytes on disk: two name another length and one names
  // none.
  for (std::optional<std::string> range :
       {std::optional<std::string>{"bytes */5000"}, std::optional<std::string>{"bytes */999999"},
        std::optional<std::string>{}}) {
    Download d;
    test::write_file(d.part(vision), d.content[vision].substr(0, 3000));
    d.server.reply(vision, {.status = 416, .content_range = range});
    std::string failure = d.run();
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(failure.rfind("下载 cn_clip_vision.onnx 失败: ", 0), 0u) << failure;
    EXPECT_FALSE(std::filesystem::exists(d.part(vision)));
    EXPECT_FALSE(std::filesystem::exists(d.dir / vision));
    // The next attempt starts afresh and completes.
    d.server.reply(vision, {});
    ASSERT_EQ(d.run(), "");
    d.expect_complete();
  }
  // A 416 with no partial file at all cannot complete anything.
  Download d;
  // The named length 0 equals the zero bytes on disk, so comparing lengths alone would accept an
  // empty file as the model.
  d.server.reply(vision, {.status = 416, .content_range = "bytes */0"});
  EXPECT_NE(d.run(), "");
  EXPECT_FALSE(std::filesystem::exists(d.dir / vision));
}

TEST(ModelDownload, AServerIgnoringTheRangeRestartsTheFile) {
  Download d;
  const std::string text = kModelFiles[1];
  // These bytes are not in the real file, so keeping any of them ahead of the full body would
  // break the comparison.
  test::write_file(d.part(text), std::string(500, 'x'));
  d.server.reply(text, {.ignore_range = true});
  ASSERT_EQ(d.run(), "");
  d.expect_complete();
  EXPECT_EQ(d.server.ranges()[1], "bytes=500-");
}

TEST(ModelDownload, AnErrorStatusLeavesNoPartialFileAndStopsTheRest) {
  for (int status : {404, 500}) {
    Download d;
    d.server.reply(kModelFiles[0], {.status = status});
    EXPECT_EQ(d.run(), "下载 cn_clip_vision.onnx 失败: the server answered HTTP " + std::to_string(status));
    // Neither a partial nor a finished file may remain, unlike after a broken transfer, which
    // keeps its bytes.
    EXPECT_TRUE(std::filesystem::is_empty(d.dir.path()));
    EXPECT_EQ(d.asked.size(), 1u);
  }
}

TEST(ModelDownload, ABrokenTransferKeepsItsBytesAndTheNextAttemptResumes) {
  Download d;
  const std::string vocab = kModelFiles[2];
  // The server announces 203,000 bytes, sends 70,000 and hangs up.
  d.server.reply(vocab, {.stop_after = 70000});
  std::string failure = d.run();
  EXPECT_EQ(failure.rfind("下载 vocab.txt 中断: ", 0), 0u) << failure;
  EXPECT_TRUE(std::filesystem::exists(d.dir / kModelFiles[0]));
  EXPECT_TRUE(std::filesystem::exists(d.dir / kModelFiles[1]));
  ASSERT_EQ(test::read_file(d.part(vocab)), d.content[vocab].substr(0, 70000));

  // A default Reply replaces the scripted one, so the file is served normally again.
  d.server.reply(vocab, {});
  d.asked.clear();
  ASSERT_EQ(d.run(), "");
  d.expect_complete();
  EXPECT_EQ(d.asked, (std::vector<std::string>{"vocab.txt", "whiten_params.bin"}));
  // Index 3 is the first request of the second run, after vision, text and the broken vocab
  // transfer.
  EXPECT_EQ(d.server.ranges()[3], "bytes=70000-");
}

TEST(ModelDownload, RefusesPlainHttpAndPassesTheServiceFailureOn) {
  Download d;
  ModelFetch f = d.fetch();
  f.address = [](const std::string&) { return std::string("http://models.example.com/cn_clip_vision.onnx"); };
  try {
    ensure_model_files(d.dir.path(), f);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()),
              "下载 cn_clip_vision.onnx 失败: only https addresses are allowed: http://models.example.com/cn_clip_vision.onnx");
  }
  EXPECT_TRUE(d.server.ranges().empty());
  EXPECT_TRUE(std::filesystem::is_empty(d.dir.path()));

  // The lambda only throws, so its return type must be spelled out to fit the callback. The
  // message must arrive unchanged, without the download prefix that other failures get.
  f.address = [](const std::string&) -> std::string { throw CommandError("error decoding response body"); };
  try {
    ensure_model_files(d.dir.path(), f);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "error decoding response body");
  }
}

}  // namespace
}  // namespace kolvanet
