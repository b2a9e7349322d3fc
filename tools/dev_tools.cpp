/*
 * Maps a sub-command's first word to the function that runs it, supplies the usage text and can
 * swap in a folder of fake phones. The sub-commands get args whole, including their own name in
 * args[0]. Code for tests is compiled only with KOLVANET_TEST_BRIDGE; without it fake-cloud is an
 * unknown name and install_test_stand_ins() does nothing.
 */
#include "dev_tools.h"

#if KOLVANET_TEST_BRIDGE
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "phone/phone_access.h"
#include "platform/phone_fake.h"
#endif

int run_exif_tool(const std::vector<std::string>& args);    // exif_tool.cpp
int run_drives_tool(const std::vector<std::string>& args);  // drives_tool.cpp
int run_phone_tool(const std::vector<std::string>& args);   // phone_tool.cpp
int run_watch_tool(const std::vector<std::string>& args);   // watch_tool.cpp
int run_thumbnail_tool(const std::vector<std::string>& args);  // thumbnail_tool.cpp
int run_embed_tool(const std::vector<std::string>& args);   // embed_tool.cpp
#if KOLVANET_TEST_BRIDGE
int run_fake_cloud_tool(const std::vector<std::string>& args);  // fake_cloud_tool.cpp (test builds)
#endif

std::optional<int> run_dev_tool(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "exif") return run_exif_tool(args);
  if (args[0] == "drives") return run_drives_tool(args);
  if (args[0] == "phone") return run_phone_tool(args);
  if (args[0] == "watch") return run_watch_tool(args);
  if (args[0] == "thumbnail") return run_thumbnail_tool(args);
  // One function serves both names and tells them apart by args[0].
  if (args[0] == "embed-image" || args[0] == "embed-text") return run_embed_tool(args);
#if KOLVANET_TEST_BRIDGE
  if (args[0] == "fake-cloud") return run_fake_cloud_tool(args);
#endif
  // Lets the caller print the usage; a tool's own failure comes back as its exit code instead.
  return std::nullopt;
}

std::string dev_tools_usage() {
  // Seven leading spaces line these up under the text after "usage: ".
  return "       kolvanet-dev exif FILE\n"
         "       kolvanet-dev thumbnail FILE OUT\n"
         "       kolvanet-dev [--data-dir DIR] drives\n"
         "       kolvanet-dev phone list | walk DEVICE | head DEVICE PATH [BYTES] [--out FILE]\n"
         "       kolvanet-dev [--data-dir DIR] watch [--seconds N]\n"
         "       kolvanet-dev embed-image --models DIR FILE | embed-text --models DIR TEXT\n"
#if KOLVANET_TEST_BRIDGE
         "       kolvanet-dev [--data-dir DIR] fake-cloud [--files N] [--seconds S] | --forget\n"
#endif
         ;
}

void install_test_stand_ins([[maybe_unused]] const kolvanet::AppHandle& app) {
#if KOLVANET_TEST_BRIDGE
  // An unset or empty variable leaves the current phone backend in place.
  if (const char* dir = std::getenv("KOLVANET_FAKE_PHONES"); dir && *dir)
    kolvanet::set_phone_backend(app, std::make_shared<kolvanet::FakePhoneBackend>(std::filesystem::path(dir)));
#endif
}
