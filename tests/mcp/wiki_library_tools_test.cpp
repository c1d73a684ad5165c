// The wiki tool's checks in their order, and the library source tool: the project root it hands
// on, the registries it asks and the answer it gives.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "db/account_tokens.hpp"
#include "db/database.hpp"
#include "issues/endpoints.hpp"
#include "library_sources/cache.hpp"
#include "mcp/excavator_tools.hpp"
#include "common/secrets.hpp"
#include "support/library_host.hpp"
#include "support/temp_dir.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;

TEST_F(ToolsTest, WikiChecksInOrder) {
  EXPECT_EQ(answer("wiki", ""), "error -32602 Missing parameters");
  EXPECT_EQ(answer("wiki", in_worktree(R"("action":"read")")), "error -32602 Invalid parameters: missing field `query`");
  EXPECT_EQ(answer("wiki", in_dir("/elsewhere", R"("action":"read","query":"x")")),
            "error -32603 No project found for directory: /elsewhere");
  // The client is chosen before the action is looked at.
  for (const char* action : {"read", "Search"})
    EXPECT_EQ(answer("wiki", in_worktree(std::string(R"("action":")") + action + R"(","query":"x","source":"svn")")),
              "failed Invalid operation: Unknown wiki source: 'svn'. Use 'git', 'confluence', or 'taiga'.")
        << action;
}

TEST_F(ToolsTest, LibraryProjectRootIsTheOwningProjectsStoredPath) {
  // "_" and letter case match nothing but themselves.
  const std::string like_pattern = add_project(root / "w" / "my_p", "P1");
  const std::string other_case = add_project(root / "w" / "MYXP", "P2");
  (void)like_pattern;
  (void)other_case;
  const auto inside = (root / "w" / "myXp" / "a").string();
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, inside), inside);
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, (root / "w" / "my_p" / "src").string()),
            (root / "w" / "my_p").string());
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, worktree.string()), project_repo.string());
}

// The project's Taiga wiki through the real client: a Taiga tracker configured for the project, its
// account aimed at a fake on 127.0.0.1.
class TaigaWikiTool : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    secrets::set_default_vault(std::make_shared<secrets::Vault>(root / "vault.key"));
    fs_write(project_repo / ".vorn/project.yaml", "issue_tracker:\n  type: taiga\n  taiga_project_id: \"77\"\n");
    db::create_forge_token(db, {"tg", "127.0.0.1:" + std::to_string(taiga.port()), "taiga", "tg-token", std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt});
    db::update_project_issue_tracker_token(db, project_id, std::string("tg"));
    taiga.json("GET /api/v1/wiki", Json::array({{{"slug", "deploy-guide"}, {"content", "How to Deploy it"}},
                                                {{"slug", "notes"}, {"content", "nothing here"}}}));
    taiga.json("GET /api/v1/wiki/by_slug", {{"slug", "run-book"}, {"content", "# Steps\n\n1. go"}});
  }
  void TearDown() override {
    secrets::set_default_vault(nullptr);
    http::set_api_client(nullptr);
    ToolsTest::TearDown();
  }
  std::string taiga_call(const std::string& action, const std::string& query) {
    Json more = {{"action", action}, {"query", query}, {"source", "taiga"}};
    const std::string text = more.dump();
    return answer("wiki", in_worktree(text.substr(1, text.size() - 2)));
  }
  std::string page_url(const std::string& slug) { return taiga.url("/project/77/wiki/" + slug); }
  issues::testing_support::RouteFake taiga;
};

TEST_F(TaigaWikiTool, HitAndPageTexts) {
  EXPECT_EQ(taiga_call("search", "DEPLOY"), "Found 1 wiki page(s):\n\n## deploy guide\n- Slug: deploy-guide\n- URL: " +
                                                page_url("deploy-guide") + "\n- Snippet: How to Deploy it\n\n");
  EXPECT_EQ(taiga_call("search", "absent"), "No wiki pages found.");
  EXPECT_EQ(taiga_call("read", "run-book"), "# run book\n\nURL: " + page_url("run-book") + "\n\n---\n\n# Steps\n\n1. go");
  const auto read = taiga.exchanges().back();
  EXPECT_EQ(read.target, "/api/v1/wiki/by_slug?slug=run-book&project=77");
  EXPECT_EQ(read.header("Authorization"), "Bearer tg-token");

  taiga.on("GET /api/v1/wiki/by_slug", {404, {}, "{}"});
  EXPECT_EQ(taiga_call("read", "x"), "failed Not found: Wiki page 'x' not found.");
  // A 404 of the listing is the search's own status text.
  taiga.on("GET /api/v1/wiki", {404, {}, "{}"});
  EXPECT_EQ(taiga_call("search", "x"), "failed Taiga API returned 404 Not Found");
}

TEST_F(TaigaWikiTool, AnotherCaseOfTheActionIsRefusedOnceTheClientResolved) {
  EXPECT_EQ(taiga_call("Search", "x"), "error -32602 Invalid action: 'Search'. Use 'read' or 'search'.");
  EXPECT_TRUE(taiga.exchanges().empty());
}

// The registries and repositories on a stand-in over TLS on 127.0.0.2, and a manager that may
// reach it (as the program's test switch lets it), in the tool services' slot.
class LibraryTool : public ToolsTest {
 protected:
  LibraryTool() { trust_.set("SSL_CERT_FILE", authority_.ca_file().string()); }
  void SetUp() override {
    ToolsTest::SetUp();
    mcp::tool_services(app)->library_sources = std::make_shared<library_sources::LibrarySourceManager>(
        library_sources::LibrarySourceManager::Options{.cache_root = root / "library-cache",
                                                       .clone_timeout = std::chrono::minutes(1),
                                                       .admitted_addresses = {"127.0.0.2"}});
  }
  std::vector<std::string> registry_paths() {
    std::vector<std::string> out;
    for (const auto& x : host_.exchanges())
      if (x.target.find("/info/refs") == std::string::npos && x.target.find("git-upload-pack") == std::string::npos)
        out.push_back(x.target.substr(0, x.target.find('?')));
    return out;
  }
  TempDir tmp_;
  TestAuthority authority_;
  ScopedEnv trust_;
  LibraryHost host_{authority_, tmp_.path(), "127.0.0.2"};
  issues::ScopedTrackerEndpoints endpoints_{[this] {
    issues::TrackerEndpoints e = issues::tracker_endpoints();
    for (std::string* s : {&e.npm_registry, &e.pypi, &e.maven_search, &e.nuget_api, &e.rubygems}) *s = host_.url();
    return e;
  }()};
};

TEST_F(LibraryTool, TheProjectsManifestsChooseTheFirstRegistries) {
  // The worktree's project is the stored project folder, whose manifests count.
  fs_write(project_repo / "package.json", "{}");
  fs_write(project_repo / "Gemfile", "");
  EXPECT_EQ(answer("get_library_source", in_worktree(R"("library":"nothing","version":"1.0")")),
            "failed Failed to fetch library source: Could not find source repository for 'nothing'. The package "
            "registry does not contain a repository URL for this library.");
  EXPECT_EQ(registry_paths(), (std::vector<std::string>{"/nothing", "/api/v1/gems/nothing.json", "/pypi/nothing/json",
                                                        "/solrsearch/select",
                                                        "/v3/registration5-gz-semver2/nothing/index.json"}));
  EXPECT_EQ(answer("get_library_source", in_worktree(R"("library":"left-pad")")),
            "error -32602 Invalid parameters: missing field `version`");
}

TEST_F(LibraryTool, AFailedCloneIsNamedOnce) {
  host_.answer("/gone", R"({"repository":")" + host_.url("/acme/gone.git") + R"("})");
  const std::string text = answer("get_library_source", in_dir(root / "elsewhere", R"("library":"gone","version":"2.0")"));
  EXPECT_TRUE(text.starts_with("failed Failed to fetch library source: git clone failed: ")) << text;
  EXPECT_FALSE(std::filesystem::exists(root / "library-cache" / "gone"));
}

// Two calls at once for one library and version clone it once and answer alike: the path, what
// was asked, which ref the path holds and where it came from; a later call of the project answers
// without a registry.
TEST_F(LibraryTool, TwoCallsForOneVersionCloneOnce) {
  host_.publish("acme/left-pad", {{"index.js", "module.exports = 1;\n"}}, {"v1.3.0"});
  host_.answer("/left-pad", R"({"repository":")" + host_.url("/acme/left-pad.git") + R"("})");

  const std::string arguments = in_dir(root / "elsewhere", R"("library":"left-pad","version":"1.3.0")");
  auto first = std::async(std::launch::async, [&] { return answer("get_library_source", arguments); });
  auto second = std::async(std::launch::async, [&] { return answer("get_library_source", arguments); });
  const std::string a = first.get(), b = second.get();
  EXPECT_EQ(a, b);
  const Json answered = Json::parse(a, nullptr, false);
  ASSERT_TRUE(answered.is_object()) << a;
  const std::filesystem::path checkout = answered.value("path", "");
  EXPECT_EQ(checkout.parent_path(), root / "library-cache" / "left-pad");
  EXPECT_TRUE(checkout.filename().string().starts_with("1.3.0@")) << checkout;
  Json expected = Json::object();
  expected["path"] = checkout.string();
  expected["library"] = "left-pad";
  expected["version"] = "1.3.0";
  expected["ref"] = "v1.3.0";
  expected["ref_kind"] = "tag";
  expected["registry"] = "npm";
  expected["address"] = host_.url("/acme/left-pad");
  expected["project_registries"] = Json::array();
  expected["registry_note"] = "The project's files name no package registry: this is the repository npm names for "
                              "'left-pad', which may not be the library the project uses.";
  EXPECT_EQ(a, expected.dump());
  EXPECT_TRUE(std::filesystem::exists(checkout / "index.js"));
  // One registry lookup: the caller that waited found the checkout in the cache.
  EXPECT_EQ(registry_paths(), std::vector<std::string>{"/left-pad"});
  EXPECT_EQ(answer("get_library_source", arguments), a);
  EXPECT_EQ(registry_paths(), std::vector<std::string>{"/left-pad"});
}

// A version the repository has no tag of: the default branch, and the answer says so.
TEST_F(LibraryTool, TheAnswerNamesTheDefaultBranchWhenNoTagOfTheVersionExists) {
  host_.publish("acme/untagged", {{"index.js", "head"}});
  host_.answer("/untagged", R"({"repository":")" + host_.url("/acme/untagged") + R"("})");
  const Json answered =
      Json::parse(answer("get_library_source", in_dir(root / "elsewhere", R"("library":"untagged","version":"2.0")")),
                  nullptr, false);
  EXPECT_EQ(answered.value("ref", ""), "main");
  EXPECT_EQ(answered.value("ref_kind", ""), "default branch");
  EXPECT_EQ(answered.value("version", ""), "2.0");
}

}  // namespace
}  // namespace vornelith::testing
