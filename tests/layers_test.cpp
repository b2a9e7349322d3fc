// The back end is built in layers; a folder under src/ may include only its own layer and the layers
// below it. The table here is the rule; docs/architecture.md draws it. A wrong include fails this test
// with the file, the line and the rule it broke.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kolvanet {
namespace {

struct Layer {
  const char* folder;
  const char* name;
  std::set<std::string> may_include;  // besides itself
};

const std::vector<Layer>& layers() {
  static const std::vector<Layer> table = {
      {"base", "the base", {}},
      {"platform", "the platform stand-ins", {"base"}},
      {"db", "the catalogue", {"base", "platform"}},
      {"config", "the service subsystem", {"base", "platform", "db"}},
      {"thumbnail", "the thumbnail subsystem", {"base", "platform", "db"}},
      {"report", "the report subsystem", {"base", "platform", "db"}},
      {"indexer", "the indexer subsystem", {"base", "platform", "db", "thumbnail"}},
      {"phone", "the phone subsystem", {"base", "platform", "db", "thumbnail", "indexer"}},
      {"ai", "the picture-search subsystem", {"base", "platform", "db", "thumbnail", "config"}},
      {"cloud", "the cloud subsystem", {"base", "platform", "db", "thumbnail", "indexer"}},
      {"dedup", "the duplicate subsystem", {"base", "platform", "db", "thumbnail", "indexer", "phone", "ai"}},
      {"commands",
       "the command layer",
       {"base", "platform", "db", "config", "thumbnail", "report", "indexer", "phone", "ai", "cloud", "dedup"}},
      {"shell", "the window", {"base", "platform", "db", "config", "commands"}},
      {"app",
       "the program",
       {"base", "platform", "db", "config", "thumbnail", "report", "indexer", "phone", "ai", "cloud", "dedup",
        "commands", "shell"}},
  };
  return table;
}

std::string rule_text(const Layer& layer) {
  std::string text = std::string(layer.name) + " (" + layer.folder + ") may include only ";
  if (layer.may_include.empty()) return text + "itself";
  for (const auto& f : layer.may_include) text += f + ", ";
  return text + "and itself";
}

// Every `#include "folder/…"` of every source under src/, checked against the table.
std::vector<std::string> violations(const std::filesystem::path& src) {
  std::map<std::string, const Layer*> by_folder;
  for (const auto& layer : layers()) by_folder[layer.folder] = &layer;
  const std::regex include_re(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const auto rel = std::filesystem::relative(entry.path(), src);
    const std::string folder = rel.begin()->string();
    const auto own = by_folder.find(folder);
    if (own == by_folder.end()) {
      found.push_back("src/" + rel.string() + " lies in src/" + folder +
                      ", which is no layer: add the folder to tests/layers_test.cpp and docs/architecture.md");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_re)) continue;
      const std::string target = m[1];
      if (target == folder || own->second->may_include.count(target)) continue;
      found.push_back("src/" + rel.string() + ":" + std::to_string(number) + " includes \"" + target + "/…\": " +
                      rule_text(*own->second));
    }
  }
  return found;
}

TEST(Layers, EveryIncludeGoesDown) {
  const auto found = violations(std::filesystem::path(KOLVANET_SOURCE_DIR) / "src");
  std::string text;
  for (const auto& v : found) text += "  " + v + "\n";
  EXPECT_TRUE(found.empty()) << "Includes that break the layers (see docs/architecture.md):\n" << text;
}

TEST(Layers, TheTableHasNoCircle) {
  // Every layer may include only layers listed before it, so no two layers can include each other.
  std::set<std::string> seen;
  for (const auto& layer : layers()) {
    for (const auto& below : layer.may_include)
      EXPECT_TRUE(seen.count(below)) << layer.folder << " may include " << below << ", which is not below it";
    seen.insert(layer.folder);
  }
}

}  // namespace
}  // namespace kolvanet
