// The curated tool server catalogue: the list's headings, entries and badges, the day-long cache
// on a clock the test moves, GitHub addresses, the page-fetch address check, cutting active
// elements, launch-configuration detection and a server's detail against a loopback fake.
#include "commands/awesome_mcp.hpp"

#include <gtest/gtest.h>

#include "commands/html_markdown.hpp"
#include "common/codec.hpp"
#include "http/client.hpp"
#include "state/awesome_mcp_cache.hpp"
#include "support/command_fixture.hpp"
#include "support/http_server.hpp"

namespace vornelith::commands::awesome_mcp {
namespace {

using codec::Json;

TEST(AwesomeList, Headings) {
  struct Case {
    std::string line;
    std::string id, name, emoji;  // id "-": no category
  };
  const std::vector<Case> cases = {
      {"### 🔗 <a name=\"aggregators\"></a>Aggregators", "aggregators", "Aggregators", "🔗"},
      {"### 🛠️ Developer Tools", "developer-tools", "Developer Tools", "🛠️"},
      {"### Misc", "misc", "Misc", ""},
      {"### 🔗", "-", "", ""},
      {"  ### 📂 <a name=\"files\"></a>", "files", "", "📂"},
  };
  for (const auto& c : cases) {
    auto got = parse_awesome_list(c.line + "\r\n- [a/b](u) - d\r\n");
    if (c.id == "-") {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].id, c.id) << c.line;
    EXPECT_EQ(got[0].name, c.name) << c.line;
    EXPECT_EQ(got[0].emoji, c.emoji) << c.line;
  }
  // Not headings: the entries stay in the section before; a section without entries is dropped,
  // and so are entries before the first heading.
  auto got = parse_awesome_list(
      "- [early](x)\n### Empty\n### One\n- [a](1)\n###Tools\n#### Tools\n## Level two\n- [b](2)\n* [c](3)\n### Last\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "One");
  ASSERT_EQ(got[0].servers.size(), 2u);
  EXPECT_EQ(got[0].servers[1].name, "b");
}

TEST(AwesomeList, EntriesAndBadges) {
  auto entry = [](const std::string& line) {
    auto got = parse_awesome_list("### S\n" + line + "\n");
    return got.empty() ? Json(nullptr) : codec::encode(got[0].servers[0]);
  };
  EXPECT_EQ(entry("- [a/b](https://github.com/a/b) 🐍 🏠 🍎 🪟 🐧 - Does X.").dump(),
            R"({"name":"a/b","repoUrl":"https://github.com/a/b","description":"Does X.","language":"Python",)"
            R"("scope":["local"],"platforms":["macos","windows","linux"],"official":false,"sourceUrl":null})");
  struct Case {
    std::string badges;
    Json language;
  };
  const std::vector<Case> languages = {{"🐍 📇", "TypeScript"}, {"🐍 🏎️", "Go"}, {"🏎️ #️⃣ 🦀", "C#"}, {"🏎", "Go"},
                                       {"☕ 🌊 💎", "Ruby"},      {"", nullptr}};
  for (const auto& c : languages) EXPECT_EQ(entry("- [n](u) " + c.badges + " - d")["language"], c.language) << c.badges;
  EXPECT_EQ(entry("- [n](u) ☁️ ☁️ 📟")["scope"], Json({"cloud", "cloud", "embedded"}));
  EXPECT_EQ(entry("- [n](u) 🎖️")["official"], true);
  EXPECT_EQ(entry("- [n](u) 🐍 no separator")["description"], "");
  EXPECT_EQ(entry("- [n](u) - See [Source]( https://github.com/x/y ) here")["sourceUrl"], "https://github.com/x/y");
  EXPECT_EQ(entry("- [n](u) - See [source](https://gitlab.com/x/y)")["sourceUrl"], nullptr);
  EXPECT_EQ(entry("- [n] no parentheses"), nullptr);
  EXPECT_EQ(entry("- [n] )x( backwards"), nullptr);
}

TEST(AwesomeList, GithubRepoAddresses) {
  using R = std::optional<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::pair<std::string, R>> cases = {
      {"https://github.com/o/r", R{{"o", "r"}}},
      {"https://github.com/o/r/tree/main/x", R{{"o", "r"}}},
      {"https://github.com/o/r.git", R{{"o", "r.git"}}},
      {"https://github.com/o", std::nullopt},
      {"https://github.com/o/", std::nullopt},
      {"https://github.com//r", std::nullopt},
      {"http://github.com/o/r", std::nullopt},
      {"https://www.github.com/o/r", std::nullopt},
      {"https://GitHub.com/o/r", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(parse_github_repo(url), want) << url;
}

TEST(ServerDetail, SafeUrls) {
  for (const char* url :
       {"http://example.com", "https://localhost/x", "https://LocalHost:8443", "https://printer.local/",
        "https://metadata.google.internal", "https://10.0.0.5", "https://127.0.0.1:443/", "https://169.254.169.254",
        "https://172.20.1.1", "https://192.168.1.1", "https://[::1]/", "https://user@127.0.0.1/", "https://127.1",
        "https://2130706433", "https://0.0.0.0", "https://[::ffff:127.0.0.1]", "https://localhost./", "https://"})
    EXPECT_FALSE(is_safe_url(url)) << url;
  for (const char* url : {"https://172.32.0.1", "https://example.com/docs", "https://8.8.8.8"})
    EXPECT_TRUE(is_safe_url(url)) << url;
}

TEST(ServerDetail, ActiveElementsAreCutBeforeConversion) {
  EXPECT_EQ(strip_active_html("a<SCRIPT>x()</script>b<style>p{}</style>c<link rel=x>d<formfield>e"), "abcde");
  EXPECT_EQ(strip_active_html("a<script"), "a<script");
  EXPECT_EQ(html_to_markdown("<h2>Install</h2><p>Run <code>npx x</code> <a href=\"https://e\">now</a></p>"
                             "<pre><code class=\"language-bash\">npx -y s\n</code></pre><ul><li>one</li><li>two</li></ul>"),
            "## Install\n\nRun `npx x` [now](https://e)\n\n```bash\nnpx -y s\n```\n\n- one\n- two");
}

TEST(ServerDetail, LaunchConfigurationsInCodeBlocks) {
  const std::string md =
      "```json\n"
      "{\"mcpServers\": {\"a\": {\"command\": \"npx\", \"args\": [\"-y\", \"x\", 3], \"env\": {\"API_KEY\": \"\"}},\n"
      "  \"b\": {\"command\": \"uvx\"}, \"c\": {\"command\": \"npx\", \"args\": [\"other\"]}}}\n"
      "```\n"
      "```jsonc\n{\"s\": {\"deep\": {\"command\": \"pipx\", \"args\": [\"// not a comment /* either\"]}}} // note\n/* x\n*/\n```\n"
      "```json\n{\"x\": {\"command\": \"bad\"},}\n```\n"
      "```bash\n$ npx -y some-server PORT=8080 lower=1\nnpx\ndocker run x\n> bunx tool\n```\n"
      "npx outside -y\n"
      "```sh\nuvx never-closed\n";
  auto got = codec::encode(detect_install_configs(md));
  EXPECT_EQ(got.dump(),
            R"([{"label":"npx command","transport":"stdio","command":"npx","args":["-y","x"],"url":null,"envHints":["API_KEY"]},)"
            R"({"label":"uvx command","transport":"stdio","command":"uvx","args":null,"url":null,"envHints":[]},)"
            R"({"label":"pipx command","transport":"stdio","command":"pipx","args":["// not a comment /* either"],"url":null,"envHints":[]},)"
            R"({"label":"bunx command","transport":"stdio","command":"bunx","args":["tool"],"url":null,"envHints":[]}])");
  auto shell = codec::encode(detect_install_configs("```\n$ npx -y some-server PORT=8080\n```\n"));
  EXPECT_EQ(shell[0]["args"], Json({"-y", "some-server", "PORT=8080"}));
  EXPECT_EQ(shell[0]["envHints"], Json({"PORT"}));
}

class CatalogueTest : public testing::CommandTest {
 protected:
  CatalogueTest() {
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    app_.awesome_mcp_cache->clock = [this] { return now_; };
  }
  ~CatalogueTest() override {
    http::set_api_client(nullptr);
    set_catalogue_endpoints({});
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(CatalogueTest, TheListIsCachedForADayAndAFailedFetchServesNothingStale) {
  int status = 200;
  std::string readme = "### One\n- [a](1)\n";
  testing::LoopbackHttpServer server([&](const testing::HttpExchange&) { return testing::HttpReply{status, {}, readme}; });
  set_catalogue_endpoints({server.url("/README.md"), server.url(), "github.com"});
  EXPECT_EQ(call("get_awesome_mcp_list")[0]["name"], "One");
  readme = "### Two\n- [b](2)\n";
  now_ += std::chrono::milliseconds(86'399'900);
  EXPECT_EQ(call("get_awesome_mcp_list")[0]["name"], "One");
  EXPECT_EQ(server.exchanges().size(), 1u);
  now_ += std::chrono::milliseconds(100);
  EXPECT_EQ(call("get_awesome_mcp_list")[0]["name"], "Two");
  now_ += std::chrono::hours(25);
  status = 404;
  EXPECT_EQ(error_of("get_awesome_mcp_list"), "Internal error: awesome-mcp-servers returned status 404 Not Found");
  status = 200;
  readme = "### Three\n- [c](3)\n";
  EXPECT_EQ(call("get_awesome_mcp_list")[0]["name"], "Three");
}

TEST_F(CatalogueTest, AGithubServersReadmeIsFoundAndCachedForAnHour) {
  testing::LoopbackHttpServer server([](const testing::HttpExchange& x) {
    if (x.target == "/o/r/master/README.md") return testing::HttpReply{200, {}, "# R\n```\nnpx -y r-server\n```\n"};
    return testing::HttpReply{404, {}, ""};
  });
  set_catalogue_endpoints({server.url("/list"), server.url(), "github.com"});
  Json detail = call("get_awesome_mcp_server_detail",
                     {{"repo_url", "https://github.com/o/r/tree/main/x"}, {"source_url", "https://github.com/z/z"}});
  EXPECT_EQ(detail["name"], "r");
  EXPECT_EQ(detail["readmeMarkdown"], "# R\n```\nnpx -y r-server\n```\n");
  EXPECT_EQ(detail["detectedConfigs"][0]["args"], Json({"-y", "r-server"}));
  std::vector<std::string> targets;
  for (const auto& x : server.exchanges()) targets.push_back(x.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/o/r/main/README.md", "/o/r/main/readme.md", "/o/r/master/README.md"}));
  now_ += std::chrono::seconds(3599);
  call("get_awesome_mcp_server_detail", {{"repo_url", "https://github.com/o/r/tree/main/x"}, {"source_url", nullptr}});
  EXPECT_EQ(server.exchanges().size(), 3u);
  now_ += std::chrono::seconds(1);
  Json missing = call("get_awesome_mcp_server_detail", {{"repo_url", "https://github.com/o/none"}, {"source_url", nullptr}});
  EXPECT_EQ(missing["readmeMarkdown"], "");
  EXPECT_EQ(missing["detectedConfigs"], Json::array());
  EXPECT_EQ(app_.awesome_mcp_cache->details.size(), 1u) << "the hour-old detail went with the next store";
}

}  // namespace
}  // namespace vornelith::commands::awesome_mcp
