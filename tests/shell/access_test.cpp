#include <gtest/gtest.h>

#include "shell/access.hpp"

namespace vornelith::shell::access {
namespace {

const PageOrigin kLocal{true, ""};
const PageOrigin kRemote{false, "https://example.com/page"};

std::string test(std::string_view name, std::string_view window = "main", const PageOrigin& origin = kLocal) {
  auto result = check_command_access(access_table(), name, window, window, origin);
  return result.admitted ? "admitted" : result.refusal;
}

TEST(AccessTable, GrantsTheMainWindowsInterfaceItsClosedList) {
  size_t grants = 0;
  for (const auto& [key, list] : access_table().allowed) grants += list.size();
  EXPECT_EQ(access_table().allowed.size(), 132u);
  EXPECT_EQ(grants, 132u);
  EXPECT_TRUE(access_table().denied.empty());
  EXPECT_EQ(access_table().command_scopes.size(), 5u);

  const std::string refused = "Command plugin:dialog|open not allowed by ACL";
  EXPECT_EQ(test("plugin:dialog|open"), "admitted");
  EXPECT_EQ(test("plugin:dialog|open", "settings"), refused);
  EXPECT_EQ(test("plugin:dialog|open", "main", kRemote), refused);
  EXPECT_EQ(test("plugin:dialog|open", "Main"), refused);

  for (const char* name : {"plugin:window|minimize", "plugin:window|maximize", "plugin:window|unmaximize",
                           "plugin:window|close", "plugin:window|start_dragging", "plugin:window|is_maximized",
                           "plugin:window|internal_toggle_maximize", "plugin:opener|open_url",
                           "plugin:http|fetch", "plugin:app|version"}) {
    EXPECT_EQ(test(name), "admitted") << name;
  }
  for (const char* name : {"plugin:window|set_title", "plugin:window|hide", "plugin:window|show",
                           "plugin:window|set_focus", "plugin:window|unminimize", "plugin:opener|open_path",
                           "plugin:store|get", "plugin:store|set", "plugin:window", "plugin:dialog|Open",
                           "plugin:nothing|here"}) {
    EXPECT_EQ(test(name), "Command " + std::string(name) + " not allowed by ACL") << name;
  }
}

TEST(AccessTable, OwnCommandsAreNeverLookedUp) {
  for (const auto& origin : {kLocal, kRemote}) {
    auto result = check_command_access(access_table(), "get_session", "anything", "else", origin);
    EXPECT_TRUE(result.admitted);
    EXPECT_TRUE(result.own_command);
  }
}

TEST(AccessTable, HttpFetchesStayOnHttps) {
  auto access = check_command_access(access_table(), "plugin:http|fetch", "main", "main", kLocal);
  auto scopes = scopes_of(access_table(), access);
  ASSERT_EQ(scopes.size(), 1u);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/items?page=2&q=a#top", true},
      {"https://example.com", true},
      {"HTTPS://Example.COM/", true},
      {"https://example.com:443/x", true},
      {"https://user:pw@example.com/x", true},
      {"https://example.com:8443/x", false},
      {"http://api.example.com/v1/items?page=2#top", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_url_allowed(scopes, c.url), c.allowed) << c.url;
  EXPECT_FALSE(http_url_allowed({}, "https://example.com/"));
  EXPECT_FALSE(http_url_allowed({ScopeSet{{"https://*"}, {"https://evil.example/*"}}}, "https://evil.example/a"));
}

TEST(AccessTable, TheOpenerOpensMailTelephoneAndWebAddressesOnly) {
  auto access = check_command_access(access_table(), "plugin:opener|open_url", "main", "main", kLocal);
  auto scopes = scopes_of(access_table(), access);
  for (const char* url : {"mailto:someone@example.com", "tel:+123456", "http://example.com/a/b", "https://x.y/z?q#f"})
    EXPECT_TRUE(opener_url_allowed(scopes, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "Mailto:x@y", "vornelith://auth", ""})
    EXPECT_FALSE(opener_url_allowed(scopes, url)) << url;
}

TEST(AccessTable, GlobsMatchTheWholeText) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "a/x/b/y/c"));
  EXPECT_FALSE(glob_match("a*b*c", "a/x/b/y/d"));
}

}  // namespace
}  // namespace vornelith::shell::access
