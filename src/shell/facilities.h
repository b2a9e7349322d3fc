#pragma once
// The shell's facilities that do not belong to a window: the application's identity, the event
// facility (listening happens in the page, so its calls only acknowledge), the open-link facility and
// the updater facility.
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/bridge_router.h"

namespace kolvanet {

// Opens an address with the system's default handler. Replaceable for tests.
using UrlOpener = std::function<bool(const std::string& url, std::string* error)>;
bool open_with_system(const std::string& url, std::string* error);

// The updater's commands ("check", "download", "install", "download_and_install"). The updater
// installs its handler here; until it does, every call fails.
using UpdaterHandler = std::function<void(std::string_view command, const nlohmann::json& args, ReplyFn reply)>;
void set_updater_handler(UpdaterHandler handler);

void add_shell_facilities(BridgeRouter& router, UrlOpener opener = open_with_system);

}  // namespace kolvanet
