/*
 * Exercises the updater from the release manifest to the started installer, using a loopback
 * release server and signatures made by the real minisign tool, which must be on the path. A test
 * offers a version, passes the result of updater_check() to updater_download_and_install(), and
 * then looks at the recorded exit code, the download directory and a marker file that the package
 * writes when it runs. Version ordering and public-key parsing are tested on their own. The daily
 * check reuses the same server with a separate catalogue and a date the test sets.
 */
#include "config/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "config/minisign.h"
#include "config/update_check.h"
#include "db/database.h"
#include "db/settings.h"
#include "loopback_server.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string base64(const std::string& raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length sodium reports includes the terminating NUL, which must not end up in the manifest
  // or key. Five input bytes give 8 characters plus the NUL, so 9 shrinks to 8.
  out.resize(out.size() - 1);
  return out;
}

// A failed ASSERT leaves only this function: the test is marked as failed, but the caller carries
// on.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// A minisign key pair made by the real tool, without a password.
struct KeyPair {
  std::filesystem::path pub, sec;
  KeyPair(const TempDir& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }
  // The updater_public_key form: base64 of the whole public-key file.
  std::string setting() const { return base64(test::read_file(pub)); }
  // The manifest's signature form: base64 of the whole .minisig file.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const {
    // The signature file has one fixed name beside the signed file, so signing the same file
    // again, even with another key, replaces it. The returned string is not affected.
    auto sig = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec.string() + "' -m '" + file.string() +
        "' -x '" + sig + "' -t 'vessimo release'");
    return base64(test::read_file(sig));
  }
};

// A release server: the manifest and one package.
struct ReleaseServer {
  int manifest_status = 200;
  std::string manifest;
  std::string package;
  // Atomic because the handler counts on a server thread while the test reads. The other fields
  // are plain, so change them only between requests.
  std::atomic<int> manifest_requests{0};
  // Declared last and therefore destroyed first, while the strings and the counter that its
  // handlers reach through this still exist.
  test::LoopbackServer s;
  ReleaseServer() {
    s.server().Get("/updates/update.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_requests;
      res.status = manifest_status;
      if (manifest_status != 204) res.set_content(manifest, "application/json");
    });
    s.server().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package, "application/octet-stream");
    });
  }
  // The manifest is joined without JSON escaping, so the arguments must hold no quotes or
  // backslashes; base64 signatures meet that.
  void offer(const std::string& version, const std::string& signature, const std::string& platform = kUpdatePlatformKey) {
    manifest = "{\"version\":\"" + version + "\",\"notes\":\"fixes\",\"pub_date\":\"2026-12-01T00:00:00Z\","
               "\"platforms\":{\"" + platform + "\":{\"url\":\"" + s.base() + "/pkg\",\"signature\":\"" +
               signature + "\"}}}";
  }
};

// Holds one release key, a server and a package for each test. The order of the members matters:
// dir comes first because the key files and both paths are made from it, and it is destroyed last.
struct UpdaterFixture : ::testing::Test {
  TempDir dir;
  KeyPair keys{dir, "release"};
  ReleaseServer server;
  std::filesystem::path marker = dir / "installer-ran";
  std::filesystem::path package_file = dir / "package.sh";
  std::optional<int> exit_code;

  void SetUp() override {
    // The package is a shell script whose sole effect is the marker file, so the marker's
    // existence tells whether the installer really ran.
    server.package = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
    test::write_file(package_file, server.package);
  }
  UpdaterConfig config() {
    UpdaterConfig cfg;
    cfg.manifest_url = server.s.base() + "/updates/update.json";
    cfg.public_key = keys.setting();
    cfg.current_version = "1.8.0";
    cfg.download_dir = dir / "updates";
    // Records the code instead of ending the test process; an empty exit_code means that the
    // updater did not ask to exit.
    cfg.exit = [this](int code) { exit_code = code; };
    return cfg;
  }
  bool marker_appears() {
    // The installer may still be running when the install call returns, so this polls up to 200
    // times at 25 ms, about 5 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(25ms);
    return std::filesystem::exists(marker);
  }
  std::string install_error(const UpdateRelease& release) {
    try {
      updater_download_and_install(config(), release);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
  bool downloads_left() {
    std::error_code ec;
    // A missing directory sets ec and yields the end iterator, so it counts as no downloads rather
    // than as an error.
    return std::filesystem::directory_iterator(dir / "updates", ec) != std::filesystem::directory_iterator();
  }
};

TEST(Versions, Ordering) {
  EXPECT_EQ(compare_versions("1.9.0", "1.8.0"), 1);
  EXPECT_EQ(compare_versions("v1.8.0", "1.8.0"), 0);
  // Parts compare as numbers: 8 is below 10, though "8" sorts after "10" as text. The numeric
  // pre-release parts 2 and 10 below follow the same rule.
  EXPECT_EQ(compare_versions("1.8.0", "1.10.0"), -1);
  EXPECT_EQ(compare_versions("1.9.0-beta.2", "1.9.0-beta.10"), -1);
  EXPECT_EQ(compare_versions("1.9.0-rc.1", "1.9.0"), -1);
  EXPECT_EQ(compare_versions("1.8.0+build5", "1.8.0"), 0);
  // Two parts, or a leading zero, do not make a valid version, so there is no ordering at all
  // rather than a guess.
  EXPECT_EQ(compare_versions("1.8", "1.8.0"), std::nullopt);
  EXPECT_EQ(compare_versions("01.8.0", "1.8.0"), std::nullopt);
}

TEST_F(UpdaterFixture, GoodPackageIsStartedAndTheAppExits) {
  server.offer("1.9.0", keys.sign(package_file));
  auto release = updater_check(config());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.9.0");
  EXPECT_EQ(release->notes, "fixes");
  EXPECT_EQ(to_json(*release), "{\"version\":\"1.9.0\",\"notes\":\"fixes\",\"pub_date\":\"2026-12-01T00:00:00Z\"}");
  EXPECT_EQ(install_error(*release), "");
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(marker_appears());
  EXPECT_FALSE(std::filesystem::exists(dir / "updates" / "vessimo-update-1.9.0.part"));
}

TEST_F(UpdaterFixture, LegacySignatureIsAccepted) {
  server.offer("2.0.0", keys.sign(package_file, true));
  auto release = updater_check(config());
  ASSERT_TRUE(release);
  EXPECT_EQ(install_error(*release), "");
  EXPECT_TRUE(marker_appears());
}

TEST_F(UpdaterFixture, TamperedOrForeignPackagesAreRefusedAndDeleted) {
  KeyPair other(dir, "other");
  std::string good_sig = keys.sign(package_file);
  struct Case {
    const char* what;
    std::string signature;
    std::string served;
  } cases[] = {
      {"tampered", good_sig, server.package + "rm -rf /tmp/nothing\n"},
      {"other key", other.sign(package_file), server.package},
      {"not a signature", base64("hello"), server.package},
  };
  for (const auto& c : cases) {
    server.offer("1.9.0", c.signature);
    server.package = c.served;
    auto release = updater_check(config());
    ASSERT_TRUE(release) << c.what;
    std::string err = install_error(*release);
    EXPECT_NE(err.find("update signature check failed"), std::string::npos) << c.what << ": " << err;
    EXPECT_FALSE(exit_code) << c.what;
    EXPECT_FALSE(downloads_left()) << c.what;
  }
  // A forged trusted comment breaks the global signature, though the file signature itself holds.
  server.package = test::read_file(package_file);
  // The other key's signing above replaced the .minisig file, so it must be made again with the
  // release key before it is read. Otherwise the key mismatch would fail first and the comment
  // check would go untested.
  keys.sign(package_file);
  std::string forged = test::read_file(package_file.string() + ".minisig");
  // The search text is 18 characters long including its newline, so the "x" lands at the start of
  // the comment, giving "xvessimo release". The newline keeps the search from matching inside
  // "untrusted comment: " on the first line.
  forged.insert(forged.find("\ntrusted comment: ") + 18, "x");
  server.offer("1.9.0", base64(forged));
  auto release = updater_check(config());
  ASSERT_TRUE(release);
  EXPECT_NE(install_error(*release).find("trusted comment"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(UpdaterFixture, WhatCountsAsNoUpdateAndWhatFails) {
  server.manifest_status = 204;
  EXPECT_FALSE(updater_check(config()));
  server.manifest_status = 200;
  // Equal, older, "v"-prefixed equal and pre-release versions of 1.8.0 are not newer. The
  // signature "sig" is no obstacle, as it is not examined until the install.
  for (const char* v : {"1.8.0", "1.7.9", "v1.8.0", "1.8.0-rc.1"}) {
    server.offer(v, "sig");
    EXPECT_FALSE(updater_check(config())) << v;
  }
  auto error_of = [&] {
    try {
      updater_check(config());
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // A newer release without a package for this platform is an error that names the missing key,
  // not a quiet "no update".
  server.offer("1.9.0", "sig", "windows-x86_64");
  EXPECT_NE(error_of().find("linux-x86_64"), std::string::npos);
  for (std::string body : {"<html/>", "{}", "{\"version\":\"1.9\",\"platforms\":{}}", "{\"version\":1,\"platforms\":{}}"}) {
    server.manifest = body;
    EXPECT_EQ(error_of(), "Could not fetch a valid release JSON from the remote") << body;
  }
  server.manifest_status = 500;
  EXPECT_EQ(error_of(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterFixture, NoUsableKeyDownloadsNothing) {
  server.offer("1.9.0", keys.sign(package_file));
  auto cfg = config();
  cfg.public_key = "";
  auto release = updater_check(cfg);
  // Checking works without a key; the refusal comes at the install step.
  ASSERT_TRUE(release);
  EXPECT_THROW(updater_download_and_install(cfg, *release), CommandError);
  EXPECT_FALSE(downloads_left());
  EXPECT_FALSE(exit_code);
}

TEST(Minisign, PublicKeyForms) {
  TempDir dir;
  KeyPair k(dir, "k");
  std::string file = test::read_file(k.pub);
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.resize(key_line.find('\n'));
  auto a = parse_minisign_public_key(k.setting());
  auto b = parse_minisign_public_key(file);
  auto c = parse_minisign_public_key(key_line);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key, c.key);
  EXPECT_EQ(a.key_id, c.key_id);
  EXPECT_THROW(parse_minisign_public_key("RWQ"), CommandError);
}

// The daily check over a catalogue of its own.
struct DailyCheck : UpdaterFixture {
  TempDir data;
  std::string today = "2026-12-16";
  void check() {
    UpdateCheckOptions o;
    // Reads the field at call time, so a test moves to another day by assigning today.
    o.today = [this] { return today; };
    std::string base = server.s.base();
    o.adjust = [base](UpdaterConfig& cfg) { cfg.manifest_url = base + "/updates/update.json"; };
    startup_update_check(AppHandle(), data.path(), o);
  }
  std::optional<std::string> get(const char* key) { return settings::get(*Database::open(data.path()), key); }
};

TEST_F(DailyCheck, OncePerDayAndOnlyAfterAnAnswer) {
  server.offer("1.9.0", "sig");
  check();
  EXPECT_EQ(server.manifest_requests, 1);
  EXPECT_EQ(get("update_latest"), "1.9.0");
  EXPECT_EQ(get("update_last_check"), today);
  check();  // the same day: no request
  EXPECT_EQ(server.manifest_requests, 1);

  // The next day, no newer release: only the date moves, the known release stays.
  today = "2026-12-17";
  server.offer("1.8.0", "sig");
  check();
  EXPECT_EQ(server.manifest_requests, 2);
  EXPECT_EQ(get("update_latest"), "1.9.0");
  EXPECT_EQ(get("update_last_check"), today);

  // A failed check stores nothing, so the same day checks again.
  today = "2026-12-18";
  server.manifest_status = 500;
  check();
  check();
  // Both checks of this day reached the server, taking the count from 2 to 4.
  EXPECT_EQ(server.manifest_requests, 4);
  EXPECT_EQ(get("update_last_check"), "2026-12-17");

  server.manifest_status = 204;
  // A 204 is a real answer, so unlike the 500 it moves the stored date.
  check();
  EXPECT_EQ(get("update_last_check"), today);
}

}  // namespace
}  // namespace kolvanet
