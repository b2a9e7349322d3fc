/*
 * Gives volume keys their drive letters and stores the pairs as a JSON object. Each request loads
 * the file, reuses or assigns letters, and saves only if something was added. The whole cycle runs
 * under one mutex shared by every store in the process, since two overlapping requests could
 * otherwise give one free letter to two volumes.
 */
#include "platform/drive_letters.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/unix_io.h"

namespace kolvanet {

namespace {
std::mutex g_letters_mutex;  // one assignment at a time within the process
}

std::map<std::string, char> DriveLetterStore::load() const {
  std::map<std::string, char> out;
  std::ifstream in(file_);
  if (!in) return out;
  // With exceptions off, broken JSON yields a discarded value, which is no object, so a damaged
  // file reads as no letters.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [key, value] : j.items()) {
    if (!value.is_string()) continue;
    auto s = value.get<std::string>();
    if (s.size() == 1 && s[0] >= 'D' && s[0] <= 'Z') out[key] = s[0];
  }
  return out;
}

void DriveLetterStore::save(const std::map<std::string, char>& letters) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, letter] : letters) j[key] = std::string(1, letter);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(1) << "\n";
    // On a failed write the rename is skipped and the previous file stays in force.
    if (!out.flush()) return;
  }
  // The content is synced before the rename, so that a crash is less likely to leave the final
  // name on an incomplete file.
  if (const UniqueFd fd(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC)); fd) ::fsync(fd.get());
  std::filesystem::rename(tmp, file_, ec);
}

std::vector<char> DriveLetterStore::letters_for(const std::vector<std::string>& keys) const {
  std::lock_guard lock(g_letters_mutex);
  auto known = load();
  std::set<char> taken;
  for (const auto& [key, letter] : known) taken.insert(letter);
  bool changed = false;
  std::vector<char> out;
  for (const auto& key : keys) {
    auto it = known.find(key);
    if (it != known.end()) {
      out.push_back(it->second);
      continue;
    }
    char letter = 0;
    // Letters of absent volumes count as taken too: with D and F in the file, a new key gets E.
    for (char c = 'D'; c <= 'Z'; ++c)
      if (!taken.count(c)) {
        letter = c;
        break;
      }
    if (letter) {
      // Recorded at once, so a key that appears twice in `keys` gets the same letter both times.
      known[key] = letter;
      taken.insert(letter);
      changed = true;
    }
    out.push_back(letter);
  }
  if (changed) save(known);
  return out;
}

}  // namespace kolvanet
