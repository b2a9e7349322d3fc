#pragma once
// The capabilities of the main window: which commands of the shell's own facilities the embedded page
// may call. Facility commands are named "plugin:<facility>|<command>"; the application's own commands
// (plain names) are never checked here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvanet {

struct Grant {
  bool local_origin = true;                           // the embedded page; no grant has a remote origin
  std::vector<std::string> windows = {"main"};        // window label globs
  std::string permission;                             // the permission set that yields it
};

struct CapabilitySet {
  std::map<std::string, std::vector<Grant>, std::less<>> allow;  // facility command → grants
};

// The resolved allow list of window "main" (102 facility commands).
const CapabilitySet& main_window_capabilities();

// True for names of the shell's facility commands.
bool is_facility_command(std::string_view name);

// Checks one facility call: none when a grant matches the window and origin, else the refusal text
// "Command {name} not allowed by ACL".
std::optional<std::string> check_facility_call(const CapabilitySet& caps, std::string_view name,
                                               std::string_view window_label, bool local_origin);

}  // namespace kolvanet
