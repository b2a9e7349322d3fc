// The back end is built in layers; a folder under src/ may include only its own layer and the layers
// below it. The table here is the rule; docs/architecture.md draws it. A wrong include fails this test
// with the file, the line and the rule it broke; a call across layers made without an include fails
// the check of the built objects (nm) with the symbol and the two folders.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
      {"queries", "the catalogue queries", {"base", "platform", "db"}},
      {"config", "the service subsystem", {"base", "platform", "db"}},
      {"thumbnail", "the thumbnail subsystem", {"base", "platform", "db"}},
      {"report", "the report subsystem", {"base", "platform", "db"}},
      {"indexer", "the indexer subsystem", {"base", "platform", "db", "queries", "thumbnail"}},
      {"phone", "the phone subsystem", {"base", "platform", "db", "queries", "thumbnail", "indexer"}},
      {"ai", "the picture-search subsystem", {"base", "platform", "db", "thumbnail", "config"}},
      {"cloud", "the cloud subsystem", {"base", "platform", "db", "queries", "thumbnail", "indexer"}},
      {"deletion", "the deletion door", {"base", "platform", "db", "queries", "thumbnail", "indexer", "phone"}},
      {"dedup",
       "the duplicate subsystem",
       {"base", "platform", "db", "queries", "thumbnail", "indexer", "phone", "ai", "deletion"}},
      {"commands",
       "the command layer",
       {"base", "platform", "db", "queries", "config", "thumbnail", "report", "indexer", "phone", "ai", "cloud",
        "deletion", "dedup"}},
      {"shell", "the window", {"base", "platform", "db", "config", "commands"}},
      {"app",
       "the program",
       {"base", "platform", "db", "queries", "config", "thumbnail", "report", "indexer", "phone", "ai", "cloud",
        "deletion", "dedup", "commands", "shell"}},
  };
  return table;
}

std::string rule_text(const Layer& layer) {
  std::string text = std::string(layer.name) + " (" + layer.folder + ") may include only ";
  if (layer.may_include.empty()) return text + "itself";
  for (const auto& f : layer.may_include) text += f + ", ";
  return text + "and itself";
}

const Layer* layer_of(const std::string& folder) {
  for (const auto& layer : layers())
    if (folder == layer.folder) return &layer;
  return nullptr;
}

bool may_use(const Layer& user, const std::string& folder) {
  return folder == user.folder || user.may_include.count(folder) > 0;
}

// The wrong includes of one file's text, which lies in the layer `folder` and is named `name` in the
// messages. Both forms count: `#include "db/x.h"` and `#include <db/x.h>` (src/ is a public include
// folder, so the angle form compiles too); an angle include whose first folder is no layer of ours
// (<vector>, <gtest/gtest.h>) is left alone.
std::vector<std::string> include_violations(const Layer& own, const std::string& name, std::istream& text) {
  const std::regex include_re(R"(^\s*#\s*include\s*(["<])([^">/]+)/[^">]*[">])");
  std::vector<std::string> found;
  std::string line;
  for (int number = 1; std::getline(text, line); ++number) {
    std::smatch m;
    if (!std::regex_search(line, m, include_re)) continue;
    const std::string target = m[2];
    if (m[1] == "<" && !layer_of(target)) continue;
    if (may_use(own, target)) continue;
    const std::string form = m[1] == "<" ? "<" + target + "/…>" : "\"" + target + "/…\"";
    found.push_back(name + ":" + std::to_string(number) + " includes " + form + ": " + rule_text(own));
  }
  return found;
}

// Every include of every source under src/, checked against the table.
std::vector<std::string> violations(const std::filesystem::path& src) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const auto rel = std::filesystem::relative(entry.path(), src);
    const std::string folder = rel.begin()->string();
    const Layer* own = layer_of(folder);
    if (!own) {
      found.push_back("src/" + rel.string() + " lies in src/" + folder +
                      ", which is no layer: add the folder to tests/layers_test.cpp and docs/architecture.md");
      continue;
    }
    std::ifstream in(entry.path());
    for (auto& v : include_violations(*own, "src/" + rel.string(), in)) found.push_back(std::move(v));
  }
  return found;
}

// A call across the layers needs no include (a declaration written by hand is enough), so the
// objects are checked too: every symbol an object of a layer uses but does not define must not be
// defined by a layer it may not use. Symbols are read with nm from the objects of the build.
struct LayerSymbols {
  std::map<std::string, std::set<std::string>> defined;  // folder -> strong definitions
  std::map<std::string, std::set<std::string>> used;     // folder -> undefined references
};

// The symbol as C++ writes it, or as it stands when it is no C++ name.
std::string demangled(const std::string& symbol) {
  int status = 0;
  char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : symbol;
  std::free(text);
  return out;
}

std::vector<std::string> call_violations(const LayerSymbols& symbols) {
  std::map<std::string, std::string> home;  // symbol -> folder defining it
  for (const auto& [folder, names] : symbols.defined)
    for (const auto& n : names) home.emplace(n, folder);
  std::vector<std::string> found;
  for (const auto& [folder, names] : symbols.used) {
    const Layer* own = layer_of(folder);
    if (!own) continue;
    for (const auto& n : names) {
      const auto h = home.find(n);
      if (h == home.end() || may_use(*own, h->second)) continue;
      found.push_back("src/" + folder + " calls " + demangled(n) + " of src/" + h->second + ": " + rule_text(*own));
    }
  }
  return found;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The symbols of the objects of src/<folder>/ for every layer, from the build's object folders.
LayerSymbols read_layer_symbols(const std::filesystem::path& build) {
  LayerSymbols symbols;
  for (const char* library : {"kolvanet_core.dir", "kolvanet_app.dir"}) {
    const auto dir = build / "CMakeFiles" / library / "src";
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& folder : std::filesystem::directory_iterator(dir)) {
      const std::string name = folder.path().filename().string();
      // "nm -P": one symbol a line, "name type value size"; undefined ones have type U.
      std::istringstream lines(run("nm -P " + folder.path().string() + "/*.o 2>/dev/null"));
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string symbol, type;
        if (!(fields >> symbol >> type) || type.size() != 1) continue;
        if (type == "U") symbols.used[name].insert(symbol);
        else if (std::string("TDBR").find(type[0]) != std::string::npos) symbols.defined[name].insert(symbol);
      }
    }
  }
  for (auto& [folder, names] : symbols.used)
    for (const auto& n : symbols.defined[folder]) names.erase(n);
  return symbols;
}

std::string listed(const std::vector<std::string>& found) {
  std::string text;
  for (const auto& v : found) text += "  " + v + "\n";
  return text;
}

TEST(Layers, EveryIncludeGoesDown) {
  const auto found = violations(std::filesystem::path(KOLVANET_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << "Includes that break the layers (see docs/architecture.md):\n" << listed(found);
}

TEST(Layers, TheDetectorFlagsAPlantedInclude) {
  struct Case {
    const char* folder;
    const char* text;
    size_t flagged;
  };
  const Case cases[] = {
      {"db", "#include \"commands/dispatcher.h\"\n", 1},
      {"db", "  #  include <app/startup.h>\n", 1},
      {"platform", "#include <vector>\n#include <gtest/gtest.h>\n#include \"base/errors.h\"\n", 0},
      {"db", "#include <platform/http.h>\n#include \"db/sqlite.h\"\n", 0},
      {"base", "#include <db/database.h>\n#include \"platform/http.h\"\n", 2},
      {"queries", "#include \"commands/registry.h\"\n#include <indexer/sources.h>\n#include \"db/database.h\"\n", 2},
  };
  for (const auto& c : cases) {
    std::istringstream text(c.text);
    const auto found = include_violations(*layer_of(c.folder), std::string("src/") + c.folder + "/planted.cpp", text);
    EXPECT_EQ(found.size(), c.flagged) << c.folder << ": " << c.text << listed(found);
    if (!found.empty()) std::cout << "planted include flagged:\n" << listed(found);
  }
}

TEST(Layers, EveryCallGoesDown) {
  auto symbols = read_layer_symbols(KOLVANET_BINARY_DIR);
  ASSERT_FALSE(symbols.defined["db"].empty()) << "no objects of src/db under " << KOLVANET_BINARY_DIR;
  ASSERT_FALSE(symbols.defined["app"].empty()) << "no objects of src/app under " << KOLVANET_BINARY_DIR;
  // Every folder with sources is read, so that a layer added to the build is checked too.
  for (const auto& folder : std::filesystem::directory_iterator(std::filesystem::path(KOLVANET_SOURCE_DIR) / "src")) {
    const std::string name = folder.path().filename().string();
    bool has_source = false;
    for (const auto& file : std::filesystem::directory_iterator(folder.path()))
      has_source = has_source || file.path().extension() == ".cpp";
    if (has_source) {
      EXPECT_FALSE(symbols.defined[name].empty()) << "no objects of src/" << name << " were read";
    }
  }
  const auto found = call_violations(symbols);
  EXPECT_TRUE(found.empty()) << "Calls that break the layers (see docs/architecture.md):\n" << listed(found);
}

TEST(Layers, TheCallCheckFlagsAPlantedCall) {
  LayerSymbols symbols;
  symbols.defined["commands"] = {"_ZN8kolvanet10dispatcherEv"};
  symbols.defined["base"] = {"_ZN8kolvanet12report_errorEv"};
  symbols.used["db"] = {"_ZN8kolvanet10dispatcherEv", "_ZN8kolvanet12report_errorEv", "sqlite3_open_v2"};
  symbols.used["shell"] = {"_ZN8kolvanet10dispatcherEv"};
  const auto found = call_violations(symbols);
  ASSERT_EQ(found.size(), 1u) << listed(found);
  EXPECT_NE(found[0].find("src/db calls kolvanet::dispatcher() of src/commands"), std::string::npos) << found[0];
  std::cout << "planted call flagged:\n" << listed(found);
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
