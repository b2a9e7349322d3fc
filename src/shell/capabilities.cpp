/*
 * Decides whether a window may run a facility command. The static permission sets are expanded
 * once into a map from full command name to its grants, and a check passes as soon as one grant
 * fits both the page's origin and the window's label. A command without an entry is refused, so a
 * new facility command needs a line in the table before it can be called.
 */
#include "shell/capabilities.h"

#include <fnmatch.h>

#include <initializer_list>

namespace kolvanet {

namespace {

struct PermissionSet {
  const char* name;
  const char* facility;
  // Copying an initializer_list does not copy its elements; the names last because the table that
  // holds them is static.
  std::initializer_list<const char*> commands;
};

// What each granted permission set names. A command named by several sets holds one grant per set.
const PermissionSet kGranted[] = {
    {"core:app:default", "app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
      "register_listener", "remove_listener"}},
    {"core:event:default", "event", {"emit", "emit_to", "listen", "unlisten"}},
    {"core:image:default", "image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu:default", "menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
      "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
      "set_checked", "set_icon"}},
    {"core:path:default", "path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"core:resources:default", "resources", {"close"}},
    {"core:tray:default", "tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "set_icon_with_as_template"}},
    {"core:webview:default", "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window:default", "window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "is_always_on_bottom", "is_skip_taskbar", "is_visible_on_all_workspaces"}},
    {"core:window:allow-close", "window", {"close"}},
    {"core:window:allow-hide", "window", {"hide"}},
    {"core:window:allow-show", "window", {"show"}},
    {"core:window:allow-set-fullscreen", "window", {"set_fullscreen"}},
    {"core:window:allow-set-size", "window", {"set_size"}},
    {"opener:default", "opener", {"open_url"}},
    {"updater:default", "updater", {"check", "download", "install", "download_and_install"}},
};

// The core's default set is the union of the nine core facilities' default sets; the webview and
// the read-only window and event commands are named by it as well as by their own facility set.
const char* const kCoreDefaultRepeats[] = {"core:window:default", "core:webview:default", "core:event:default"};

}  // namespace

// Built on the first call, with later calls sharing the same object, so callers may keep its
// address.
const CapabilitySet& main_window_capabilities() {
  static const CapabilitySet caps = [] {
    CapabilitySet c;
    for (const auto& set : kGranted) {
      for (const char* cmd : set.commands) {
        // The facility is part of the key, so plugin:menu|new and plugin:tray|new hold separate
        // grants.
        auto& grants = c.allow[std::string("plugin:") + set.facility + "|" + cmd];
        grants.push_back(Grant{true, {"main"}, set.name});
        // plugin:event|emit ends up with two grants, from core:event:default and core:default,
        // while plugin:window|close gets just the one from its own set.
        for (const char* repeated : kCoreDefaultRepeats)
          if (std::string_view(repeated) == set.name) grants.push_back(Grant{true, {"main"}, "core:default"});
      }
    }
    return c;
  }();
  return caps;
}

// The prefix alone decides, so a plugin name that no set lists still takes the capability check
// and is refused there.
bool is_facility_command(std::string_view name) { return name.starts_with("plugin:"); }

std::optional<std::string> check_facility_call(const CapabilitySet& caps, std::string_view name,
                                               std::string_view window_label, bool local_origin) {
  auto it = caps.allow.find(name);
  if (it != caps.allow.end()) {
    // fnmatch needs a terminated string, which a view does not promise.
    const std::string label(window_label);
    for (const auto& g : it->second) {
      // The grants built above are all for the local origin, so against them a page that is not
      // local is refused every command.
      if (g.local_origin != local_origin) continue;
      for (const auto& pattern : g.windows)
        if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return std::nullopt;
    }
  }
  // An unlisted command and a listed one called from the wrong window or origin get the same text.
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace kolvanet
