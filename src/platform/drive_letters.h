#pragma once
// Drive letters remembered by volume key ("uuid:…") in a small JSON file, so that a volume keeps
// its letter across plugs and no other volume ever takes it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kolvanet {

class DriveLetterStore {
 public:
  explicit DriveLetterStore(std::filesystem::path file) : file_(std::move(file)) {}
  // The letters of the given volume keys (in the same order): a remembered letter, else the first
  // letter D–Z that no volume has ever had, remembered from now on; 0 when every letter is taken.
  // Writes the file (to a temporary name, then renamed) only when a letter was added.
  std::vector<char> letters_for(const std::vector<std::string>& keys) const;

 private:
  std::map<std::string, char> load() const;
  void save(const std::map<std::string, char>& letters) const;
  std::filesystem::path file_;
};

}  // namespace kolvanet
