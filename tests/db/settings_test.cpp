/*
 * Checks two small stores: settings kept as rows in a database, and text sealed under a key that
 * lives in a file. Each test makes its own temporary folder, so they share no state and can run in
 * any order. The second one works from a single sealed string, which it opens, alters, and then
 * hands to protectors built on the same key file and on another one.
 */
#include "db/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/credential_protector.h"
#include "test_util.h"

namespace kolvanet {
namespace {

using test::TempDir;

TEST(Settings, ValueForms) {
  TempDir dir;
  auto db = Database::open(dir.path());
  EXPECT_EQ(settings::get(*db, "auto_index"), std::nullopt);
  settings::put(*db, "auto_index", "1");
  settings::put(*db, "auto_index", "0");  // replaces the row
  EXPECT_EQ(settings::get(*db, "auto_index"), "0");
  struct Case {
    const char* value;
    bool one;
  } cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"0", false}, {"", false}};
  for (auto c : cases) EXPECT_EQ(settings::flag_is_one(std::string(c.value)), c.one) << c.value;
  EXPECT_FALSE(settings::flag_is_one(std::nullopt));

  settings::put(*db, "phone_connected_A", "Pixel");
  // In a LIKE pattern an underscore matches any one character, so this key would match
  // phone_connected_ too. Only the _A and _% rows may come back, which makes 2.
  settings::put(*db, "phoneXconnected_B", "Other");
  settings::put(*db, "phone_connected_%", "Odd");
  auto rows = settings::with_prefix(*db->conn(), "phone_connected_");
  ASSERT_EQ(rows.size(), 2u);  // the literal prefix, not a LIKE pattern
  EXPECT_TRUE(settings::remove(*db, "phone_connected_A"));
  EXPECT_FALSE(settings::remove(*db, "phone_connected_A"));
}

TEST(CredentialProtector, SealRoundTripTamperAndLegacy) {
  TempDir dir;
  CredentialProtector p(dir / "kolvanet" / "credential.key");
  std::string sealed = p.seal("refresh-token-123");
  EXPECT_EQ(sealed.rfind("kvsec1:", 0), 0u);
  EXPECT_EQ(sealed.find("refresh-token-123"), std::string::npos);
  EXPECT_EQ(p.open(sealed), "refresh-token-123");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kolvanet" / "credential.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::string tampered = sealed;
  // Picks a letter that differs from the present one, so the text really changes. Base64 padding
  // takes at most the last two places, so the third from the end is not padding.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(p.open(tampered), std::nullopt);
  EXPECT_EQ(p.open("kvsec1:!!notbase64"), std::nullopt);
  // Text without the prefix comes back as it is, while prefixed text that cannot be opened gives
  // nullopt.
  EXPECT_EQ(p.open("BDUSS=plain-legacy-cookie"), "BDUSS=plain-legacy-cookie");

  // Another protector with the same key file opens it; one with another key does not.
  CredentialProtector same(dir / "kolvanet" / "credential.key");
  EXPECT_EQ(same.open(sealed), "refresh-token-123");
  CredentialProtector other(dir / "elsewhere" / "credential.key");
  EXPECT_EQ(other.open(sealed), std::nullopt);
}

}  // namespace
}  // namespace kolvanet
