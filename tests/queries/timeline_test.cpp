// The timeline's total is counted once per catalogue change on each reader: it follows every commit
// of another connection, and two catalogues open side by side never answer each other's count.
#include "queries/timeline.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace kolvanet {
namespace {

void add_pictures(Database& db, const std::string& folder, int n) {
  auto w = db.write_lock();
  for (int i = 0; i < n; ++i)
    w->prepare("INSERT INTO files (file_path, file_name, file_size, file_type, source, modified_at) "
               "VALUES (?1, ?2, 1, 'image', 'C盘', '2021-05-01 10:00:00')")
        .bind_all(folder + "/p" + std::to_string(i) + ".jpg", "p" + std::to_string(i) + ".jpg")
        .run();
}

int64_t total(Database& db, std::optional<std::string> type = std::nullopt,
              std::optional<int32_t> year = std::nullopt) {
  return timeline_page(db, type, year, std::nullopt, 1, 0).total;
}

TEST(Timeline, TotalFollowsCommitsAndStaysWithItsCatalogue) {
  test::TempDir one, two;
  auto a = Database::open(one.path());
  auto b = Database::open(two.path());
  add_pictures(*a, "/a", 2);
  add_pictures(*b, "/b", 3);
  for (int round = 0; round < 2; ++round) {  // the second round answers from the remembered counts
    EXPECT_EQ(total(*a), 2);
    EXPECT_EQ(total(*b), 3);
    EXPECT_EQ(total(*a, "image", 2021), 2);
    EXPECT_EQ(total(*b, "image", 2021), 3);
  }
  add_pictures(*a, "/a/more", 4);  // committed by the writer, another connection than the reader
  EXPECT_EQ(total(*a), 6);
  EXPECT_EQ(total(*a, "image", 2021), 6);
  EXPECT_EQ(total(*b), 3);
}

}  // namespace
}  // namespace kolvanet
