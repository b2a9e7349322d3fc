#pragma once
// Seals stored credentials with XChaCha20-Poly1305 under a random 32-byte key kept in a 0600 file
// in a private folder of the user's data home that is never the data folder, so a copy of the data
// folder (which may be $XDG_DATA_HOME/kolvanet) does not carry the key. Sealed values are "kvsec1:" +
// base64(nonce || ciphertext); the setting's name is the associated data. A key file that another
// user owns is refused; one readable by others is made 0600 before it is used.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kolvanet {

class CredentialProtector {
 public:
  // The key file lives at credential_key_file(); one left at legacy_credential_key_file() by an
  // earlier build is moved there on first use.
  static CredentialProtector& instance();
  // `legacy_key_file`, when given, is a key file of an earlier place, moved to `key_file` on first use
  // when `key_file` does not exist yet.
  explicit CredentialProtector(std::filesystem::path key_file, std::filesystem::path legacy_key_file = {});

  // Seals a value for the setting `name`, which is bound to it as associated data: a sealed value
  // moved to another setting no longer opens.
  std::string seal(std::string_view plain, std::string_view name);
  struct Opened {
    std::string plain;
    bool legacy = false;  // plain text, or sealed without its setting's name: to be sealed again
  };
  // The plain text of a stored value of the setting `name`: a value sealed for that name, or (the
  // form of earlier builds) sealed without a name or not sealed at all; none when it fails to open.
  std::optional<Opened> open(std::string_view stored, std::string_view name);

  // The earlier form, without a name (kept so that values stored by earlier builds can be read).
  std::string seal(std::string_view plain);
  std::optional<std::string> open(std::string_view stored);

  static constexpr std::string_view kPrefix = "kvsec1:";

 private:
  // Loads the key, creating it (mode 0600) on first use; throws when it can neither be read nor made.
  const unsigned char* key();
  void move_legacy_key();
  std::string seal_with(std::string_view plain, std::string_view ad);
  std::optional<std::string> open_with(std::string_view stored, std::string_view ad, bool use_ad);
  std::filesystem::path key_file_;
  std::filesystem::path legacy_key_file_;
  std::mutex mutex_;
  bool loaded_ = false;
  unsigned char key_[32]{};
};

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::filesystem::path user_data_home();
// $XDG_DATA_HOME/kolvanet-keys/credential.key: beside the data folder's fallback, never in it.
std::filesystem::path credential_key_file();
// $XDG_DATA_HOME/kolvanet/credential.key, where earlier builds kept the key.
std::filesystem::path legacy_credential_key_file();

}  // namespace kolvanet
