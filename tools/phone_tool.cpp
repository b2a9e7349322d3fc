// kolvanet-dev phone: a manual check of the phone layer against a real phone (or the fake phones of
// KOLVANET_FAKE_PHONES in test builds).
//   phone list                          the attached phones as JSON
//   phone walk DEVICE                   every file of the phone, one JSON line each, then a summary
//   phone head DEVICE PATH [BYTES] [--out FILE]
//                                       the first BYTES (default 64) of a file: length and hex, or
//                                       the bytes written to FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/json_writer.h"
#include "dev_tools.h"
#include "phone/phone_access.h"
#include "phone/phone_walk.h"

using namespace kolvanet;

namespace {

int phone_usage() {
  std::cerr << "usage: kolvanet-dev phone list | walk DEVICE | head DEVICE PATH [BYTES] [--out FILE]\n";
  return 2;
}

int list(const AppHandle& app) {
  JsonWriter w;
  w.begin_array();
  for (const auto& d : list_phones(app)) {
    w.begin_object();
    w.key("device_id");
    w.string(d.device_id);
    w.key("name");
    w.string(d.name);
    w.end_object();
  }
  w.end_array();
  std::cout << w.str() << std::endl;
  return 0;
}

int walk(const AppHandle& app, const std::string& device_id) {
  auto phone = open_phone(app, device_id);
  std::vector<PhoneFile> files;
  uint64_t counter = 0;
  auto result = walk_phone_objects(*phone, phone->root(), "", files, AppHandle(), counter);
  for (const auto& f : files) {
    JsonWriter w;
    w.begin_object();
    w.key("path");
    w.string(f.path);
    w.key("kind");
    w.string(f.kind);
    w.key("size");
    w.number(f.size);
    w.key("modified");
    w.string(f.modified);
    w.end_object();
    std::cout << w.str() << "\n";
  }
  JsonWriter w;
  w.begin_object();
  w.key("files");
  w.number(static_cast<uint64_t>(files.size()));
  w.key("complete");
  w.boolean(result.complete);
  w.key("unlisted");
  w.begin_array();
  for (const auto& p : result.unlisted) w.string(p);
  w.end_array();
  w.end_object();
  std::cout << w.str() << std::endl;
  return result.complete ? 0 : 3;
}

int head(const AppHandle& app, const std::string& device_id, const std::string& path, uint64_t bytes,
         const std::string& out) {
  auto data = read_phone_file_head(app, device_id, path, bytes);
  if (!data) {
    std::cerr << "not found or not readable: " << path << "\n";
    return 1;
  }
  if (!out.empty()) {
    std::ofstream(out, std::ios::binary).write(data->data(), static_cast<std::streamsize>(data->size()));
    std::cout << data->size() << " bytes written to " << out << std::endl;
    return 0;
  }
  std::string hex;
  for (unsigned char c : *data) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  std::cout << "{\"length\":" << data->size() << ",\"hex\":\"" << hex << "\"}" << std::endl;
  return 0;
}

}  // namespace

int run_phone_tool(const std::vector<std::string>& args) {
  // An application of its own: the phones' backend and connections live in its state.
  const AppHandle app(std::make_shared<AppCore>());
  install_test_stand_ins(app);
  try {
    if (args.size() == 2 && args[1] == "list") return list(app);
    if (args.size() == 3 && args[1] == "walk") return walk(app, args[2]);
    if (args.size() >= 4 && args[1] == "head") {
      uint64_t bytes = 64;
      std::string out;
      for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
        else bytes = std::strtoull(args[i].c_str(), nullptr, 10);
      }
      return head(app, args[2], args[3], bytes, out);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return phone_usage();
}
