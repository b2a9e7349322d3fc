// The command manifest (`kolvanet-dev commands --json`) against the page: every command the page
// calls, and every command the page tests' fake back end answers, is registered, apart from the
// commands still being built, which are listed in one table below.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kolvanet {
namespace {

namespace fs = std::filesystem;

// Commands the page calls (or its fake back end answers) that no back end registers yet, because
// the work that brings them is still under way. Whoever registers one of these deletes its line here
// in the same change; the test fails while a registered command is still listed, and whenever a name
// that is neither registered nor listed turns up in the page. Do not add a name to hide a typo.
const std::set<std::string> kNotYetRegistered = {};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::ordered_json manifest() {
  std::string out;
  FILE* p = ::popen("'" KOLVANET_DEV_PROGRAM "' commands --json 2>/dev/null", "r");
  if (!p) return {};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return nlohmann::ordered_json::parse(out, nullptr, false);
}

// name → where it was found first.
using Uses = std::map<std::string, std::string>;

void add_matches(Uses& uses, const std::string& text, const std::regex& re, const std::string& where) {
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) uses.emplace((*it)[1], where);
}

Uses page_uses() {
  const fs::path ui = fs::path(KOLVANET_SOURCE_DIR) / "ui";
  Uses uses;
  // invoke('name' …) with any quote, in the page's own code (its unit tests call made-up names).
  const std::regex invoke(R"(invoke\(\s*['"`]([^'"`]+)['"`])");
  for (const auto& e : fs::recursive_directory_iterator(ui / "src")) {
    const std::string file = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || file.find(".test.") != std::string::npos) continue;
    if (ext != ".js" && ext != ".jsx" && ext != ".mjs") continue;
    add_matches(uses, read_text(e.path()), invoke, fs::relative(e.path(), ui).string());
  }
  // The fake back end's table of commands: its keys, one per line at the table's indentation.
  const fs::path fake = ui / "tests" / "page" / "fake-backend.js";
  const std::string text = read_text(fake);
  const size_t begin = text.find("const commands = {");
  const size_t end = text.find("\n  };", begin);
  EXPECT_NE(begin, std::string::npos) << "the fake back end's command table moved";
  if (begin != std::string::npos)
    add_matches(uses, text.substr(begin, end - begin), std::regex(R"(\n    '?([\w:|]+)'?\s*:)"),
                "tests/page/fake-backend.js");
  // Replies and failures the page tests set up by name.
  const std::regex scripted(R"(\.(?:reply|fail|emitOn)\(\s*['"]([^'"]+)['"])");
  for (const auto& e : fs::directory_iterator(ui / "tests" / "page"))
    if (e.path().extension() == ".mjs")
      add_matches(uses, read_text(e.path()), scripted, fs::relative(e.path(), ui).string());
  return uses;
}

TEST(CommandManifest, ListsEveryCommandWithItsArguments) {
  const nlohmann::ordered_json m = manifest();
  ASSERT_TRUE(m.is_array());
  std::map<std::string, nlohmann::ordered_json> by_name;
  for (const auto& e : m) by_name[e.at("name").get<std::string>()] = e;
  EXPECT_EQ(by_name.size(), m.size()) << "a name twice";
  EXPECT_EQ(by_name.at("add_tag_to_file").dump(),
            R"({"name":"add_tag_to_file","async":false,"args":[{"key":"filePath","type":"string","optional":false},)"
            R"({"key":"tagId","type":"i64","optional":false}]})");
  EXPECT_EQ(by_name.at("search").at("async"), true);
  EXPECT_EQ(by_name.at("search").at("args").at(1).dump(), R"({"key":"fileType","type":"string","optional":true})");
}

TEST(CommandManifest, ThePageCallsOnlyRegisteredCommands) {
  const nlohmann::ordered_json m = manifest();
  ASSERT_TRUE(m.is_array());
  std::set<std::string> registered;
  for (const auto& e : m) registered.insert(e.at("name").get<std::string>());
  const Uses uses = page_uses();
  ASSERT_GT(uses.size(), 20u) << "the page's calls were not found";
  for (const auto& [name, where] : uses) {
    if (name.starts_with("plugin:")) continue;  // the window's facility commands, not the command table
    EXPECT_TRUE(registered.count(name) || kNotYetRegistered.count(name))
        << where << " uses `" << name << "`, which no command registers and kNotYetRegistered does not list";
  }
  for (const auto& name : kNotYetRegistered) {
    EXPECT_FALSE(registered.count(name)) << "`" << name << "` is registered now: delete it from kNotYetRegistered";
    EXPECT_TRUE(uses.count(name)) << "`" << name << "` is no longer used by the page: delete it from kNotYetRegistered";
  }
}

}  // namespace
}  // namespace kolvanet
