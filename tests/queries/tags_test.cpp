// Tag writes through their commands: a tag is created once per name, edited field by field, given to
// a catalogued file once however often it is asked, taken off again and deleted; an unknown path
// tags nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/query_fixture.h"

namespace kolvanet {
namespace {

nlohmann::json ok(test::QueryFixture& fx, std::string_view name, const nlohmann::json& args) {
  auto r = fx.call(name, args.dump());
  EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.json;
  return nlohmann::json::parse(r.json);
}

// The tag with this id in a list of tags, or null.
nlohmann::json tag_in(const nlohmann::json& tags, int64_t id) {
  for (const auto& t : tags)
    if (t["id"] == id) return t;
  return nullptr;
}

TEST(Tags, CreateEditTagUntagDelete) {
  test::QueryFixture fx;
  const std::string song = "/home/u/Music/song.mp3";
  const int64_t song_id = *fx.db().conn()->query_int64("SELECT id FROM files WHERE file_path = ?1", song);
  const size_t before = ok(fx, "get_tags", nlohmann::json::object()).size();

  const auto made = ok(fx, "create_tag", {{"name", "工作"}, {"icon", "💼"}, {"color", "#000000"}});
  const int64_t id = made["id"];
  EXPECT_EQ(made, (nlohmann::json{{"id", id}, {"name", "工作"}, {"icon", "💼"}, {"color", "#000000"}, {"count", 0}}));
  EXPECT_FALSE(fx.call("create_tag", R"({"name":"工作","icon":"","color":""})").ok) << "a name is taken once";

  ok(fx, "update_tag", {{"id", id}, {"color", "#111111"}});
  auto tag = tag_in(ok(fx, "get_tags", nlohmann::json::object()), id);
  EXPECT_EQ(tag["name"], "工作");
  EXPECT_EQ(tag["icon"], "💼");
  EXPECT_EQ(tag["color"], "#111111");

  ok(fx, "add_tag_to_file", {{"filePath", song}, {"tagId", id}});
  ok(fx, "add_tag_to_file", {{"filePath", song}, {"tagId", id}});
  EXPECT_FALSE(fx.call("add_tag_to_file", nlohmann::json{{"filePath", "/nowhere.jpg"}, {"tagId", id}}.dump()).ok);
  EXPECT_EQ(tag_in(ok(fx, "get_tags", nlohmann::json::object()), id)["count"], 1);
  EXPECT_FALSE(tag_in(ok(fx, "get_file_tags", {{"fileId", song_id}}), id).is_null());
  const auto files = ok(fx, "get_files_by_tag", {{"tagId", id}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["file_path"], song);

  ok(fx, "remove_tag_from_file", {{"filePath", song}, {"tagId", id}});
  EXPECT_TRUE(tag_in(ok(fx, "get_file_tags", {{"fileId", song_id}}), id).is_null());
  EXPECT_EQ(tag_in(ok(fx, "get_tags", nlohmann::json::object()), id)["count"], 0);

  ok(fx, "delete_tag", {{"id", id}});
  const auto after = ok(fx, "get_tags", nlohmann::json::object());
  EXPECT_TRUE(tag_in(after, id).is_null());
  EXPECT_EQ(after.size(), before);
}

}  // namespace
}  // namespace kolvanet
