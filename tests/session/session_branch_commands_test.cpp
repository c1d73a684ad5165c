// The session branch commands through the command table: rename (record, store record, domain),
// switch of the store worktree, and the base update over the project's repository with its bare
// origin and the session's own linked worktree.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "session_command_fixture.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/proxy.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "session/helpers.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;

class BranchCommandsTest : public SessionCommandTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    manager->update_session_branch(session_id, "feature/start");
    drain();
  }
  std::optional<std::string> row_text(const std::string& column, const std::string& id) {
    return db.query_value<std::optional<std::string>>(
                 fmt::format("SELECT {} FROM sessions_v2 WHERE id = ?1", column), id)
        .value_or(std::nullopt);
  }
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : drain()) {
      EXPECT_EQ(e.name, name);
      out.push_back(Json::parse(e.payload_json));
    }
    return out;
  }
  void publish() {
    auto bare = environment::open_repository(store.string());
    set_ref(bare.get(), ruzorivuv::worktree::published_ref_name(sid), *environment::parse_full_oid(head_of(worktree)));
  }
  std::string store_ref(const std::string& name) {
    auto r = git({"rev-parse", "--verify", "-q", name}, {}, store);
    return r.success() ? r.out.substr(0, 40) : "";
  }
};

TEST_F(BranchCommandsTest, RenameRefusalsChangeNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Branch name cannot be empty"},
      {"-x", "Branch name cannot start with '-'"},
      {"a b", "Branch name cannot contain spaces"},
      {"a..b", "Branch name cannot contain '..'"},
      {"feat~x", "Branch name cannot contain '~'"},
      {"a:b^c", "Branch name cannot contain '^'"},
      {"x/", "Branch name cannot start or end with '/'"},
      {"a/.b", "Path component cannot start with '.'"},
      {"a.lock/b", "Path component cannot end with '.lock'"},
      {"a@{b", "Branch name cannot contain '@{'"},
      {"@", "Branch name cannot be '@'"},
      {"main",
       "Cannot use 'main' as a session branch — it is the development branch. Sessions must use feature branches."},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(fails("rename_session_branch", {{"new_branch_name", name}}), "invalid_operation: " + text) << name;
    EXPECT_EQ(fails("switch_session_branch", {{"target_branch", name}}), "invalid_operation: " + text) << name;
  }
  EXPECT_EQ(fails("rename_session_branch", {{"new_branch_name", "ok"}}, "nope"),
            "not_found: Session not found: nope");
  auto r = request(project_id);
  r.session_id = "00000000-0000-4000-8000-0000000000b0";
  const auto branchless = manager->create_session_inner(r).id;
  EXPECT_EQ(fails("rename_session_branch", {{"new_branch_name", "ok"}}, branchless),
            "invalid_operation: Session has no branch");

  publish();
  const std::string head = head_ref();
  EXPECT_EQ(fails("rename_session_branch", {{"new_branch_name", "feature/later"}}),
            "invalid_operation: Cannot rename the branch after the session has been published");
  EXPECT_EQ(fails("switch_session_branch", {{"target_branch", "main2"}}),
            "invalid_operation: Cannot change the branch after the session has been published");
  EXPECT_EQ(manager->get_session(session_id)->branch_name, "feature/start");
  EXPECT_EQ(row_text("branch_name", session_id), "feature/start");
  EXPECT_EQ(head_ref(), head);
  EXPECT_TRUE(drain().empty());
}

TEST_F(BranchCommandsTest, RenameWritesTheStoreRecordWithoutAPush) {
  const auto origin_refs = git_ok(root / "proj-origin.git", {"for-each-ref"});
  const auto result = call("rename_session_branch", {{"new_branch_name", "feature/renamed"}});
  EXPECT_EQ(result, (Json{{"local_renamed", true},
                          {"remote_attempted", false},
                          {"remote_push_ok", false},
                          {"remote_delete_ok", false},
                          {"subdomain_updated", false},
                          {"new_subdomain", nullptr}}));
  EXPECT_EQ(manager->get_session(session_id)->branch_name, "feature/renamed");
  EXPECT_EQ(row_text("branch_name", session_id), "feature/renamed");
  EXPECT_EQ(ruzorivuv::SessionMeta::load(store, sid).branch_name, "feature/renamed");
  EXPECT_EQ(git_ok(root / "proj-origin.git", {"for-each-ref"}), origin_refs);
  EXPECT_EQ(payloads("sessions:updated"),
            (std::vector<Json>{{{"session_id", session_id}, {"branch_name", "feature/renamed"}}}));
}

TEST_F(BranchCommandsTest, RenameMovesTheDomainAndItsRoutesOnlyWhenActive) {
  auto r = request(project_id);
  r.session_id = "00000000-0000-4000-8000-0000000000d0";
  r.branch_name = "feature/start";
  r.web_app = true;
  const auto web = manager->create_session_inner(r).id;
  const auto port = manager->get_session_domain_info(web)->port;
  ASSERT_EQ(manager->get_session_domain_info(web)->subdomain, "start.my-app");
  auto dns = std::make_shared<local_domains::DnsServer>();
  auto proxy = std::make_shared<local_domains::ReverseProxy>();
  app.dns_server->server = dns;
  app.reverse_proxy->proxy = proxy;
  dns->add_route("start.my-app", "127.0.0.1");
  drain();

  // Inactive: the subdomain moves, the routes stay.
  auto result = call("rename_session_branch", {{"new_branch_name", "feature/Login"}}, web);
  EXPECT_EQ(result["subdomain_updated"], true);
  EXPECT_EQ(result["new_subdomain"], "login.my-app");
  EXPECT_EQ(row_text("subdomain", web), "login.my-app");
  EXPECT_EQ(manager->get_session_domain_info(web)->subdomain, "login.my-app");
  EXPECT_EQ(dns->route("start.my-app"), "127.0.0.1");
  EXPECT_EQ(dns->route("login.my-app"), std::nullopt);
  EXPECT_EQ(payloads("sessions:updated"), (std::vector<Json>{{{"session_id", web},
                                                             {"branch_name", "feature/Login"},
                                                             {"subdomain", "login.my-app"},
                                                             {"domain_url", "https://login.my-app.vorn"}}}));

  // The same last segment: nothing moves.
  result = call("rename_session_branch", {{"new_branch_name", "b/login"}}, web);
  EXPECT_EQ(result["subdomain_updated"], false);
  EXPECT_TRUE(result["new_subdomain"].is_null());
  EXPECT_EQ(payloads("sessions:updated"), (std::vector<Json>{{{"session_id", web}, {"branch_name", "b/login"}}}));

  // Active: the routes follow.
  manager->set_session_domain_active(web, true);
  dns->add_route("login.my-app", "127.0.0.1");
  proxy->add_route("login.my-app", "127.0.0.1", static_cast<uint16_t>(port));
  call("rename_session_branch", {{"new_branch_name", "feature/other"}}, web);
  EXPECT_EQ(dns->route("login.my-app"), std::nullopt);
  EXPECT_EQ(proxy->route("login.my-app"), std::nullopt);
  EXPECT_EQ(dns->route("other.my-app"), "127.0.0.1");
  EXPECT_EQ(proxy->route("other.my-app"), (local_domains::ProxyRoute{"other.my-app", "127.0.0.1", static_cast<uint16_t>(port)}));
}

TEST_F(BranchCommandsTest, SwitchChecksOutLocalOrOriginBranchesAndKeepsADirtyWorktree) {
  const std::string main_tip = store_ref("refs/heads/main");
  {
    auto bare = environment::open_repository(store.string());
    set_ref(bare.get(), "refs/remotes/origin/feat-o", *environment::parse_full_oid(main_tip));
    make_commit(bare.get(), {{"README.md", "other text\n"}}, {*environment::parse_full_oid(main_tip)},
                std::string("refs/heads/other-readme"));
  }
  const std::string line = head_ref();
  EXPECT_EQ(fails("switch_session_branch", {{"target_branch", "nope"}}),
            "not_found: Branch 'nope' not found locally or on remote");

  // A change the checkout would overwrite: refused, HEAD back on the line, the change kept.
  write_file(worktree / "README.md", "my edit\n");
  const auto refused = fails("switch_session_branch", {{"target_branch", "other-readme"}});
  EXPECT_TRUE(refused.starts_with("git: Failed to checkout: ")) << refused;
  EXPECT_TRUE(refused.ends_with(". You may have uncommitted changes.")) << refused;
  EXPECT_EQ(head_ref(), line);
  EXPECT_EQ(read_file(worktree / "README.md"), "my edit\n");
  EXPECT_EQ(manager->get_session(session_id)->branch_name, "feature/start");
  EXPECT_TRUE(drain().empty());

  // Only on origin: the local branch is made at origin's commit and checked out.
  git_ok(worktree, {"checkout", "-q", "--", "README.md"});
  EXPECT_TRUE(call("switch_session_branch", {{"target_branch", "feat-o"}}).is_null());
  EXPECT_EQ(head_ref(), "refs/heads/feat-o");
  EXPECT_EQ(store_ref("refs/heads/feat-o"), main_tip);
  EXPECT_EQ(manager->get_session(session_id)->branch_name, "feat-o");
  EXPECT_EQ(row_text("branch_name", session_id), "feat-o");
  EXPECT_EQ(payloads("sessions:updated"), (std::vector<Json>{{{"session_id", session_id}, {"branch_name", "feat-o"}}}));
}

class BaseBranchCommandTest : public BranchCommandsTest {
 protected:
  void SetUp() override {
    BranchCommandsTest::SetUp();
    // Origin gets "develop" from elsewhere: the project repository learns of it only by a fetch.
    const auto other = root / "other-clone";
    git_ok(root, {"clone", "-q", (root / "proj-origin.git").string(), other.string()});
    git_ok(other, {"config", "user.name", "T"});
    git_ok(other, {"config", "user.email", "t@example.com"});
    git_ok(other, {"checkout", "-q", "-b", "develop"});
    develop_tip = commit_file(other, "dev.txt", "dev\n");
    git_ok(other, {"push", "-q", "origin", "develop"});
    own = session::helpers::worktree_path(*app.data_dir, project_id, session_id);
    git_ok(project_repo, {"worktree", "add", "-q", "-b", "sess", own.string(), "main"});
    main_tip = git_ok(project_repo, {"rev-parse", "main"});
    store_head = head_of(worktree);
    store_line = head_ref();
  }
  bool project_knows_develop() { return git({"rev-parse", "--verify", "-q", "refs/remotes/origin/develop"}, {}, project_repo).success(); }
  std::optional<std::string> recorded_base() { return manager->get_session(session_id)->base_branch; }

  stdfs::path own;
  std::string develop_tip, main_tip, store_head, store_line;
};

TEST_F(BaseBranchCommandTest, ClearingTouchesNoRepositoryAndABadNameIsRefusedBeforeAnyFetch) {
  EXPECT_TRUE(call("update_session_base_branch", {{"base_branch", nullptr}}).is_null());
  EXPECT_EQ(recorded_base(), std::nullopt);
  EXPECT_EQ(row_text("base_branch", session_id), std::nullopt);
  EXPECT_EQ(payloads("session:metadata_updated"),
            (std::vector<Json>{{{"sessionId", session_id}, {"baseBranch", nullptr}}}));
  EXPECT_FALSE(project_knows_develop());

  for (const char* bad : {"-x", "--upload-pack=touch", "a b", "x/"}) {
    EXPECT_TRUE(fails("update_session_base_branch", {{"base_branch", bad}}).starts_with("invalid_operation: ")) << bad;
  }
  EXPECT_EQ(fails("update_session_base_branch", {{"base_branch", "-x"}}),
            "invalid_operation: Branch name cannot start with '-'");
  EXPECT_FALSE(project_knows_develop());
  EXPECT_EQ(recorded_base(), std::nullopt);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(fails("update_session_base_branch", {{"base_branch", "develop"}}, "nope"),
            "not_found: Session not found: nope");
}

TEST_F(BaseBranchCommandTest, ResetsTheSessionsOwnWorktreeOnlyWhenNothingWouldBeLost) {
  // Uncommitted work: refused, kept.
  write_file(own / "README.md", "mine\n");
  EXPECT_EQ(fails("update_session_base_branch", {{"base_branch", "develop"}}),
            "invalid_operation: Cannot change base branch while the worktree has uncommitted changes.");
  EXPECT_TRUE(project_knows_develop());  // the fetch ran before the refusal
  EXPECT_EQ(read_file(own / "README.md"), "mine\n");
  EXPECT_EQ(git_ok(own, {"rev-parse", "HEAD"}), main_tip);
  EXPECT_EQ(recorded_base(), "main");
  git_ok(own, {"checkout", "-q", "--", "README.md"});
  drain();

  // At the old base's tip: reset to the new base.
  EXPECT_TRUE(call("update_session_base_branch", {{"base_branch", "develop"}}).is_null());
  EXPECT_EQ(git_ok(own, {"rev-parse", "HEAD"}), develop_tip);
  EXPECT_EQ(git_ok(own, {"symbolic-ref", "HEAD"}), "refs/heads/sess");
  EXPECT_EQ(read_file(own / "dev.txt"), "dev\n");
  EXPECT_EQ(recorded_base(), "develop");
  EXPECT_EQ(row_text("base_branch", session_id), "develop");
  EXPECT_EQ(payloads("session:metadata_updated"),
            (std::vector<Json>{{{"sessionId", session_id}, {"baseBranch", "develop"}}}));

  // One commit more than the old base: refused.
  const std::string ahead = commit_file(own, "work.txt", "work\n");
  EXPECT_EQ(fails("update_session_base_branch", {{"base_branch", "main"}}),
            "invalid_operation: Cannot change base branch after commits have been made. Rebase onto the new base "
            "first.");
  EXPECT_EQ(git_ok(own, {"rev-parse", "HEAD"}), ahead);
  EXPECT_EQ(recorded_base(), "develop");

  git_ok(own, {"reset", "-q", "--hard", develop_tip});
  EXPECT_EQ(fails("update_session_base_branch", {{"base_branch", "nope"}}),
            "git: Remote branch origin/nope not found. Try fetching first.");
  EXPECT_EQ(recorded_base(), "develop");
  EXPECT_TRUE(drain().empty());

  // The session's line in the store is never reset here.
  EXPECT_EQ(head_of(worktree), store_head);
  EXPECT_EQ(head_ref(), store_line);
}

TEST_F(BaseBranchCommandTest, WithoutItsOwnWorktreeOnlyTheBaseIsRecorded) {
  git_ok(project_repo, {"worktree", "remove", "--force", own.string()});
  write_file(worktree / "a.txt", "uncommitted in the store worktree\n");
  EXPECT_TRUE(call("update_session_base_branch", {{"base_branch", "develop"}}).is_null());
  EXPECT_EQ(recorded_base(), "develop");
  EXPECT_EQ(head_of(worktree), store_head);
  EXPECT_EQ(head_ref(), store_line);
  EXPECT_EQ(read_file(worktree / "a.txt"), "uncommitted in the store worktree\n");
  EXPECT_EQ(git_ok(project_repo, {"rev-parse", "HEAD"}), main_tip);
}

}  // namespace
}  // namespace vornelith::testing
