/*
 * Checks the settings the shell starts with: the fixed identity and window values, the service
 * address and updater key read from the database, and the pattern that decides which links may be
 * opened. build_app_context combines the embedded page with the service settings, and both the
 * updater endpoint and the link pattern are derived from the base address. The link tests go
 * through the finished context, so they cover the pattern together with the way it is matched.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include "config/service_settings.h"
#include "db/settings.h"
#include "shell/assets.h"
#include "test_util.h"

namespace kolvanet {
namespace {

TEST(AppConfig, IdentityWindowAndUpdaterSettings) {
  AppContext c = build_app_context(embedded_assets(), {"https://svc.example.com", "KEY"});
  EXPECT_EQ(c.identity.product_name, "Vessimo");
  EXPECT_EQ(c.identity.version, "1.8.0");
  EXPECT_EQ(c.identity.identifier, "com.kolvanet.app");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Vessimo—您的个人数字资产专属管家");
  EXPECT_EQ(c.window.width, 1400);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_TRUE(c.window.resizable);
  EXPECT_TRUE(c.window.decorations);
  // The endpoint is the base address with a fixed path appended.
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{"https://svc.example.com/updates/update.json"});
  EXPECT_EQ(c.updater.public_key, "KEY");
  EXPECT_EQ(c.script_hash, std::string(embedded_assets().script_hash()));
}

TEST(AppConfig, ServiceSettingsComeFromTheCatalogue) {
  test::TempDir dir;
  auto db = Database::open(dir.path());
  // Nothing is stored yet, so the built-in address applies.
  EXPECT_EQ(service_settings(*db).service_base_url, kDefaultServiceBaseUrl);
  settings::put(*db, "service_base_url", "https://other.example.org/");
  settings::put(*db, "updater_public_key", "K2");
  // The stored value ended in a slash. It is dropped on reading, so that appending
  // "/updates/update.json" does not give a double slash.
  EXPECT_EQ(service_settings(*db).service_base_url, "https://other.example.org");
  EXPECT_EQ(service_settings(*db).updater_public_key, "K2");
}

TEST(AppConfig, OpenLinkPatternAdmitsOnlyTheTwoPages) {
  AppContext c = build_app_context(embedded_assets(), {"https://svc.example.com", "KEY"});
  EXPECT_EQ(c.open_link_pattern, R"(https://svc\.example\.com/(privacy|terms)\.html)");
  // Each refused address differs from an allowed one in a single respect or so. An unescaped dot
  // would admit "svc.examplexcom" and "privacyxhtml", and a match on part of the text would admit
  // the forms with a query or fragment.
  const std::pair<const char*, bool> cases[] = {
      {"https://svc.example.com/privacy.html", true},
      {"https://svc.example.com/terms.html", true},
      {"http://svc.example.com/privacy.html", false},
      {"https://svc.example.com/privacy.html?x=1", false},
      {"https://svc.example.com/privacy.html#top", false},
      {"https://svc.example.com:8443/privacy.html", false},
      {"https://svc.examplexcom/privacy.html", false},
      {"https://svcxexample.com/terms.html", false},
      {"https://evil.com/privacy.html", false},
      {"https://svc.example.com.evil.com/privacy.html", false},
      {"https://svc.example.com/privacy.htm", false},
      {"https://svc.example.com/privacyxhtml", false},
      {"https://svc.example.com/other.html", false},
      {"https://svc.example.com/", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(c.open_link_allowed(url), ok) << url;
}

TEST(AppConfig, BaseAddressOtherThanHttpsHostAllowsNothing) {
  for (const char* base : {"http://svc.example.com", "https://svc.example.com:8443", "https://svc.example.com/x",
                           "https://u@svc.example.com", "https://"}) {
    // An empty pattern stands for no links at all; the check below confirms that it refuses even
    // the address built from the same base.
    EXPECT_EQ(open_link_pattern(base), "") << base;
    AppContext c = build_app_context(embedded_assets(), {base, "KEY"});
    EXPECT_FALSE(c.open_link_allowed(std::string(base) + "/privacy.html")) << base;
  }
}

}  // namespace
}  // namespace kolvanet
