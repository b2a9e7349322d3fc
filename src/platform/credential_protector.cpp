#include "platform/credential_protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "platform/data_dir.h"
#include "platform/unix_io.h"

namespace kolvanet {

std::filesystem::path user_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share";
  return ".";
}

std::filesystem::path credential_key_file() { return user_data_home() / "kolvanet-keys" / "credential.key"; }

std::filesystem::path legacy_credential_key_file() { return fallback_data_dir() / "credential.key"; }

CredentialProtector& CredentialProtector::instance() {
  static CredentialProtector p(credential_key_file(), legacy_credential_key_file());
  return p;
}

CredentialProtector::CredentialProtector(std::filesystem::path key_file, std::filesystem::path legacy_key_file)
    : key_file_(std::move(key_file)), legacy_key_file_(std::move(legacy_key_file)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

namespace {

// Reads a key file into `key`: false when there is none; throws when it is another user's, cannot be
// made private or does not hold a whole key. Only our own key file, readable by nobody else, is used.
bool read_key_file(const std::filesystem::path& file, unsigned char (&key)[32]) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return false;
    throw CommandError("无法读取凭据密钥文件: " + file.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw CommandError("凭据密钥文件不属于当前用户: " + file.string());
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    throw CommandError("凭据密钥文件权限过宽且无法更正: " + file.string());
  if (read_full(fd.get(), key, sizeof key) != ssize_t(sizeof key))
    throw CommandError("凭据密钥文件已损坏: " + file.string());
  return true;
}

// Writes a key to a private temporary file beside `file` and links it into place, so that a key file
// is never seen half written and an existing one is never replaced. False when it could not.
bool install_key_file(const std::filesystem::path& file, const unsigned char (&key)[32]) {
  std::string tmp = file.string() + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  UniqueFd tfd(::mkstemp(name.data()));
  if (!tfd) return false;
  ::fchmod(tfd.get(), 0600);
  bool ok = write_all(tfd.get(), key, sizeof key) && ::fsync(tfd.get()) == 0;
  ok = tfd.close() && ok;
  if (ok && ::link(name.data(), file.c_str()) != 0) ok = false;
  ::unlink(name.data());
  return ok;
}

}  // namespace

void CredentialProtector::move_legacy_key() {
  if (legacy_key_file_.empty()) return;
  unsigned char old_key[32];
  if (!read_key_file(legacy_key_file_, old_key)) return;
  // Linked, never renamed over: a key already at the new place is never replaced. The old file goes
  // only once the new place holds the same key, so values sealed with it keep opening.
  if (::link(legacy_key_file_.c_str(), key_file_.c_str()) != 0 && errno != EEXIST)
    install_key_file(key_file_, old_key);  // another file system: copy it
  unsigned char now[32];
  if (read_key_file(key_file_, now) && sodium_memcmp(now, old_key, sizeof now) == 0)
    ::unlink(legacy_key_file_.c_str());
  sodium_memzero(old_key, sizeof old_key);
  sodium_memzero(now, sizeof now);
}

const unsigned char* CredentialProtector::key() {
  if (loaded_) return key_;
  std::error_code ec;
  std::filesystem::create_directories(key_file_.parent_path(), ec);
  ::chmod(key_file_.parent_path().c_str(), 0700);
  // Earlier builds kept the key in the user data home's data folder, beside the catalogue.
  bool found = read_key_file(key_file_, key_);
  if (!found) {
    move_legacy_key();
    found = read_key_file(key_file_, key_);
  }
  if (found) {
    loaded_ = true;
    return key_;
  }
  // First use: a fresh key. When another process created one first, that one is used.
  randombytes_buf(key_, sizeof key_);
  if (!install_key_file(key_file_, key_) && !read_key_file(key_file_, key_))
    throw CommandError("无法创建凭据密钥文件: " + key_file_.string());
  loaded_ = true;
  return key_;
}

std::string CredentialProtector::seal(std::string_view plain) { return seal_with(plain, {}); }

std::string CredentialProtector::seal(std::string_view plain, std::string_view name) {
  return seal_with(plain, name);
}

std::optional<std::string> CredentialProtector::open(std::string_view stored) { return open_with(stored, {}, false); }

std::optional<CredentialProtector::Opened> CredentialProtector::open(std::string_view stored, std::string_view name) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return Opened{std::string(stored), true};
  if (auto plain = open_with(stored, name, true)) return Opened{std::move(*plain), false};
  if (auto plain = open_with(stored, {}, false)) return Opened{std::move(*plain), true};
  return std::nullopt;
}

std::string CredentialProtector::seal_with(std::string_view plain, std::string_view ad) {
  std::lock_guard lock(mutex_);
  const unsigned char* k = key();
  std::vector<unsigned char> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                 crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned char* nonce = out.data();
  randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             nonce, k);
  size_t total = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + clen;
  std::string b64(sodium_base64_ENCODED_LEN(total, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), out.data(), total, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::char_traits<char>::length(b64.c_str()));
  return std::string(kPrefix) + b64;
}

std::optional<std::string> CredentialProtector::open_with(std::string_view stored, std::string_view ad, bool use_ad) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  std::string_view b64 = stored.substr(kPrefix.size());
  std::vector<unsigned char> bin(b64.size());
  size_t len = 0;
  if (sodium_base642bin(bin.data(), bin.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  constexpr size_t kN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kA = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (len < kN + kA) return std::nullopt;
  std::lock_guard lock(mutex_);
  const unsigned char* k;
  try {
    k = key();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string plain(len - kN - kA, '\0');
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 bin.data() + kN, len - kN,
                                                 use_ad ? reinterpret_cast<const unsigned char*>(ad.data()) : nullptr,
                                                 use_ad ? ad.size() : 0, bin.data(), k) != 0)
    return std::nullopt;
  plain.resize(plen);
  return plain;
}

}  // namespace kolvanet
