// The publishable key: what it says, what it refuses, and the configuration built from it.

#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "product/builtin_config.hpp"
#include "quillon/configuration.hpp"

namespace vornelith::quillon {
namespace {

std::string encoded(std::string_view host) { return base64url_encode(std::string(host) + "$"); }

TEST(PublishableKey, EveryMalformedKeyIsRefusedWithOneMessageAndWritesNothing) {
  const std::string good = encoded("clerk.example.com");
  struct Case {
    const char* why;
    std::string key;
  };
  const Case cases[] = {
      {"empty", ""},
      {"shorter than the prefix", "pk_tes"},
      {"mode word in capitals", "pk_TEST_" + good},
      {"marker in capitals", "PK_live_" + good},
      {"another mode word", "pk_prod_" + good},
      {"encoded part missing", "pk_live_"},
      {"no trailing dollar", "pk_live_" + base64url_encode("clerk.example.com")},
      {"padding in the wrong place", "pk_live_Y2=xlcmsuZXhhbXBsZS5jb20k"},
      {"standard alphabet", "pk_live_" + base64_encode(">>?$")},
      {"stray bits in the last character", "pk_live_JB"},
      {"not UTF-8", "pk_live_" + base64url_encode("\xff\xfe$")},
      {"cut at an underscore", "pk_live_" + base64url_encode("a?~$").substr(0, 4) + "_" + good},
      {"the built-in placeholder", std::string(product::kClerkPublishableKey)},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<DefaultStore>();
    try {
      ClerkFapiConfiguration::new_with_store(c.key, std::nullopt, std::nullopt, store, std::nullopt, true);
      ADD_FAILURE() << c.why << ": accepted " << c.key;
    } catch (const ConfigurationError& e) {
      EXPECT_STREQ(e.what(), "Publishable key not valid.") << c.why;
    }
    EXPECT_FALSE(store->has("ClerkFapi:client")) << c.why;
  }
}

TEST(PublishableKey, DecodesWithOrWithoutPaddingAndCutsAtTheNextUnderscore) {
  // "ab$" encodes to "YWIk" (no padding), "abcd$" to "YWJjZCQ" + "=".
  EXPECT_EQ(public_key_url("pk_live_YWIk"), "ab$");
  EXPECT_EQ(public_key_url("pk_live_YWJjZCQ"), "abcd$");
  EXPECT_EQ(public_key_url("pk_live_YWJjZCQ="), "abcd$");
  EXPECT_EQ(public_key_url("pk_live_YWIk_ignored"), "ab$");
  EXPECT_EQ(public_key_url("pk_live"), "");
  EXPECT_THROW(public_key_url("pk_live_YWJjZCQ=="), ConfigurationError);
  EXPECT_THROW(public_key_url("pk_live_YW=k"), ConfigurationError);
  try {
    public_key_url("pk_live_!!!!");
    FAIL();
  } catch (const ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Failed to decode frontend API");
  }
}

TEST(PublishableKey, HostInstanceTypeAndBaseUrlByOverrideAndDomain) {
  const std::string host = "clerk.example.com";
  struct Case {
    const char* why;
    std::string key;
    std::optional<std::string> override_url, domain;
    const char* instance_type;
    const char* frontend_api;
    const char* base_url;
  };
  const Case cases[] = {
      {"production", "pk_live_" + encoded(host), {}, {}, "production", "clerk.example.com", "https://clerk.example.com"},
      {"development ignores the domain", "pk_test_" + encoded(host), {}, "mine.dev", "development", "clerk.example.com",
       "https://clerk.example.com"},
      {"production with a domain", "pk_live_" + encoded(host), {}, "mine.dev", "production", "clerk.mine.dev",
       "https://clerk.mine.dev"},
      {"the override wins", "pk_live_" + encoded(host), "other.host", "mine.dev", "production", "other.host",
       "https://other.host"},
      {"an http override keeps its scheme", "pk_live_" + encoded(host), "http://127.0.0.1:9", {}, "production",
       "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"a capital scheme is no scheme", "pk_live_" + encoded(host), "HTTPS://x.dev", {}, "production", "HTTPS://x.dev",
       "https://HTTPS://x.dev"},
      {"a host with its scheme in the key", "pk_test_" + encoded("http://127.0.0.1:5"), {}, {}, "development",
       "http://127.0.0.1:5", "http://127.0.0.1:5"},
  };
  for (const auto& c : cases) {
    auto config = ClerkFapiConfiguration::new_with_store(c.key, c.override_url, c.domain, nullptr, std::nullopt, true);
    EXPECT_EQ(config.publishable_key.instance_type, c.instance_type) << c.why;
    EXPECT_EQ(config.publishable_key.frontend_api, c.frontend_api) << c.why;
    EXPECT_EQ(config.base_url, c.base_url) << c.why;
    EXPECT_EQ(config.user_agent, "quillon/0.2.0");
  }
}

TEST(PublishableKey, PrefixDefaultsAndCopiesShareOneStore) {
  const std::string key = "pk_live_" + encoded("clerk.example.com");
  auto config = ClerkFapiConfiguration::new_with_store(key, std::nullopt, std::nullopt, nullptr, std::nullopt, false);
  ASSERT_TRUE(config.store);
  auto copy = config;
  copy.set_store_value("client", Json{{"id", "c"}});
  EXPECT_EQ(config.store->get("ClerkFapi:client"), (Json{{"id", "c"}}));
  auto empty = ClerkFapiConfiguration::new_with_store(key, std::nullopt, std::nullopt, nullptr, "", false);
  EXPECT_EQ(empty.store_key("client"), "client");
}

TEST(Base64Url, PaddingRequiredCanonicalAndItsOwnAlphabet) {
  EXPECT_EQ(base64url_decode("-_8="), std::optional<std::string>("\xfb\xff"));
  EXPECT_EQ(base64url_decode(""), std::optional<std::string>(""));
  for (const char* bad : {"-_8", "+/8=", "-_9=", "YQ", "YR==", "Y===", "Y=Q="}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace vornelith::quillon
