#pragma once
// Seals stored credentials with XChaCha20-Poly1305 under a random 32-byte key kept in a 0600 file
// in the user's data folder. Sealed values are "kvsec1:" + base64(nonce || ciphertext).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

class CredentialProtector {
 public:
  // The key file lives at $XDG_DATA_HOME/kolvanet/credential.key (default ~/.local/share/...).
  static CredentialProtector& instance();
  explicit CredentialProtector(std::filesystem::path key_file);

  std::string seal(std::string_view plain);
  // The plain text of a stored value: a sealed value is opened (none when it fails to open), any
  // other value is a plain legacy value and is answered as it is.
  std::optional<std::string> open(std::string_view stored);

  static constexpr std::string_view kPrefix = "kvsec1:";

 private:
  // Loads the key, creating it (mode 0600) on first use; throws when it can neither be read nor made.
  const unsigned char* key();
  std::filesystem::path key_file_;
  std::mutex mutex_;
  bool loaded_ = false;
  unsigned char key_[32]{};
};

std::filesystem::path user_data_home();

}  // namespace kolvanet
