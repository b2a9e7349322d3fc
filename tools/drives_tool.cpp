// kolvanet-dev drives: prints the drive table in use (in test builds KOLVANET_DRIVE_MAP's map when it
// is set, else the machine's mounts with their remembered letters) as JSON.
#include <iostream>

#include "base/json_writer.h"
#include "dev_tools.h"
#include "platform/drive_table.h"

using namespace kolvanet;

int run_drives_tool(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: kolvanet-dev drives\n";
    return 2;
  }
  JsonWriter w;
  w.begin_array();
  for (const auto& d : current_drives()) {
    w.begin_object();
    w.key("letter");
    w.string(std::string(1, d.letter));
    w.key("root");
    w.string(d.root.string());
    w.key("kind");
    w.string(drive_kind_name(d.kind));
    w.end_object();
  }
  w.end_array();
  std::cout << w.str() << std::endl;
  return 0;
}
