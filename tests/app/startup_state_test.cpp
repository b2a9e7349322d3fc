// Start-up makes each subsystem's state and tells the layers below of the work above them: a
// duplicate analysis pauses thumbnail jobs and the embedding worker, a scan only the worker; files a
// deletion left aside go back.
#include <gtest/gtest.h>

#include "ai/ai_engine.h"
#include "app/startup.h"
#include "dedup/dedup_state.h"
#include "deletion/deletion_door.h"
#include "indexer/scan_state.h"
#include "platform/data_dir.h"
#include "platform/data_dir_testing.h"
#include "platform/held_file.h"
#include "thumbnail/thumbnail_state.h"
#include "test_util.h"

namespace kolvanet {
namespace {

TEST(StartupState, AnAnalysisPausesThumbnailsAndEmbeddingsAndAScanOnlyEmbeddings) {
  test::TempDir dir;
  replace_data_dir_for_testing(dir.path());
  StartupOptions options;
  options.free_space = [](const std::filesystem::path&) { return std::optional<uint64_t>(uint64_t(1) << 40); };
  const StartupResult r = prepare_application(options);
  ASSERT_EQ(r.exit_code, 0) << r.error;
  const AppHandle app(r.core);
  const auto engine = app.state<AiEngine>();
  ASSERT_TRUE(engine);
  struct Case {
    bool analysis, scan;
    bool thumbnails_paused, embeddings_wait;
  } cases[] = {{false, false, false, false}, {true, false, true, true}, {false, true, false, true}};
  for (const Case& c : cases) {
    dedup_state(app).running = c.analysis;
    scan_state(app).busy = c.scan;
    EXPECT_EQ(thumbnail_jobs_paused(app), c.thumbnails_paused) << c.analysis << c.scan;
    EXPECT_EQ(engine->yield_to.any(), c.embeddings_wait) << c.analysis << c.scan;
  }
  dedup_state(app).running = false;
  scan_state(app).busy = false;
}

// A file a deletion had set aside when its process ended goes back under its name at the next start.
TEST(StartupState, FilesADeletionLeftAsideGoBack) {
  test::TempDir dir;
  replace_data_dir_for_testing(dir / "data");
  test::write_file(dir / "photos/a.jpg", "photo");
  std::unique_ptr<HeldFile> left;  // as after a crash: never put back by its holder
  {
    std::filesystem::create_directories(dir / "data");
    AsideJournal journal(dir / "data" / kDeletionJournalFile);
    auto held = HeldFile::open((dir / "photos/a.jpg").string());
    ASSERT_FALSE(held.file->set_aside(journal));
    left = std::make_unique<HeldFile>(std::move(*held.file));
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "photos/a.jpg"));
  StartupOptions options;
  options.free_space = [](const std::filesystem::path&) { return std::optional<uint64_t>(uint64_t(1) << 40); };
  const StartupResult r = prepare_application(options);
  ASSERT_EQ(r.exit_code, 0) << r.error;
  EXPECT_EQ(test::read_file(dir / "photos/a.jpg"), "photo");
  left.reset();
  EXPECT_EQ(test::read_file(dir / "photos/a.jpg"), "photo");
}

}  // namespace
}  // namespace kolvanet
