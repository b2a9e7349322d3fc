#include "platform/credential_protector.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/errors.h"

namespace kolvanet {

std::filesystem::path user_data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share";
  return ".";
}

CredentialProtector& CredentialProtector::instance() {
  static CredentialProtector p(user_data_home() / "kolvanet" / "credential.key");
  return p;
}

CredentialProtector::CredentialProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

const unsigned char* CredentialProtector::key() {
  if (loaded_) return key_;
  std::error_code ec;
  std::filesystem::create_directories(key_file_.parent_path(), ec);
  ::chmod(key_file_.parent_path().c_str(), 0700);
  int fd = ::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // Only our own key file, readable by nobody else, is used.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      throw CommandError("凭据密钥文件不属于当前用户: " + key_file_.string());
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
      ::close(fd);
      throw CommandError("凭据密钥文件权限过宽且无法更正: " + key_file_.string());
    }
    ssize_t n = ::read(fd, key_, sizeof key_);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof key_)) {
      loaded_ = true;
      return key_;
    }
    throw CommandError("凭据密钥文件已损坏: " + key_file_.string());
  }
  // First use: write a fresh key to a private temporary file, then link it into place so that two
  // processes racing here agree on one key.
  randombytes_buf(key_, sizeof key_);
  std::string tmp = key_file_.string() + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int tfd = ::mkstemp(name.data());
  if (tfd < 0) throw CommandError("无法创建凭据密钥文件: " + key_file_.string());
  ::fchmod(tfd, 0600);
  bool ok = ::write(tfd, key_, sizeof key_) == static_cast<ssize_t>(sizeof key_) && ::fsync(tfd) == 0;
  ::close(tfd);
  if (ok && ::link(name.data(), key_file_.c_str()) != 0) ok = false;
  ::unlink(name.data());
  if (!ok) {
    // Somebody else created it first (or the write failed): use whatever is there.
    int rfd = ::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = rfd >= 0 ? ::read(rfd, key_, sizeof key_) : -1;
    if (rfd >= 0) ::close(rfd);
    if (n != static_cast<ssize_t>(sizeof key_)) throw CommandError("无法创建凭据密钥文件: " + key_file_.string());
  }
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
