#pragma once
// A session's pull request against real parts: the database, session manager and store of the
// workspace tests (the store's origin a local bare repository holding its main), the project's own
// work repository cloned from that origin, and a REST fake on 127.0.0.1 speaking GitHub's
// (Enterprise paths), GitLab's and Bitbucket's shapes behind the real forge clients. The forge is
// detected from the work repository's origin URL as the program does it; the clients it yields
// are aimed at the fake, and the git program reaches the forge URL's repository at the local
// origin (a rewrite libgit2 does not see, so detection still reads the forge URL).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../session_services/workspace_fixture.hpp"
#include "../issues/provider_fixture.hpp"
#include "../session/manager_fixture.hpp"
#include "common/secrets.hpp"
#include "db/account_tokens.hpp"
#include "session_services/session_workspace.hpp"
#include "environment/git2.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "session/pull_requests.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing {

class PullRequestTest : public WorkspaceTest {
 protected:
  static constexpr const char* kGitHubRepo = "/api/v3/repos/acme/widget";
  static constexpr const char* kGitLabProject = "/api/v4/projects/acme%2Fwidget";
  static constexpr const char* kBitbucketRepo = "/2.0/repositories/acme/widget";

  void SetUp() override {
    WorkspaceTest::SetUp();
    secrets::set_default_vault(std::make_shared<secrets::Vault>(tmp_ / "secret.key"));
    http::ClientConfig config;
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    issues::TrackerEndpoints e = issues::tracker_endpoints();
    e.github_public_host = "github.invalid";
    e.bitbucket_api = forge.url();
    endpoints = std::make_unique<issues::ScopedTrackerEndpoints>(e);
    session::pull_requests::set_forge_client_factory(
        [this](const forge::ForgeInfo& info, const std::string& token, const std::optional<std::string>& user,
               bool oauth) {
          {
            std::lock_guard lock(tokens_mutex);
            tokens.push_back(token);
          }
          forge::ForgeInfo aimed = info;
          aimed.hostname = "127.0.0.1:" + std::to_string(forge.port());
          return forge::ForgeClient::make(aimed, token, user, oauth);
        });
    git_ok(bare, {"push", "-q", origin.string(), "refs/heads/main:refs/heads/main"});
    git_ok(origin, {"symbolic-ref", "HEAD", "refs/heads/main"});
    work = home_.home() / "widget";
    git_ok(home_.home(), {"clone", "-q", origin.string(), work.string()});
    git_ok(work, {"config", "user.name", "Tester"});
    git_ok(work, {"config", "user.email", "tester@example.test"});
    // No branch checked out, so the managed base follows origin as the fetches align it.
    git_ok(work, {"checkout", "-q", "--detach"});
  }
  void TearDown() override {
    session::pull_requests::set_forge_client_factory(nullptr);
    http::set_api_client(nullptr);
    secrets::set_default_vault(nullptr);
  }

  // The work repository's origin reads as the forge's URL; the git program still reaches the
  // local origin through it.
  void origin_on_forge(forge::ForgeType type) {
    const char* host = type == forge::ForgeType::GitHub   ? "github.com"
                       : type == forge::ForgeType::GitLab ? "gitlab.com"
                                                          : "bitbucket.org";
    forge_host = host;
    const std::string url = fmt::format("https://{}/acme/widget.git", host);
    git_ok(work, {"remote", "set-url", "origin", url});
    forget_resolutions();
    env.set("GIT_CONFIG_COUNT", "1");
    env.set("GIT_CONFIG_KEY_0", "url." + origin.string() + ".insteadOf");
    env.set("GIT_CONFIG_VALUE_0", url);
  }
  // The project's cached forge client goes, so the next call resolves the origin as it now is.
  void forget_resolutions() {
    std::unique_lock lock(app_.forge_client_cache->mutex);
    app_.forge_client_cache->entries.clear();
  }
  // An account for `host` (the forge's host by default), recorded on the project when `bind`.
  std::string add_account(const std::string& id, const std::string& token, const std::string& label,
                          std::string host = "", bool bind = false) {
    db::create_forge_token(db, {.id = id, .hostname = host.empty() ? forge_host : host, .forge_type = "github",
                                .token = token, .label = label, .username = {}, .refresh_token = {}, .password = {}});
    if (bind) db::update_project_forge_token(db, project_id, id);
    return id;
  }
  std::optional<std::string> recorded_account() { return db::get_project(db, project_id).forge_token_id; }

  // One checkpoint on the session's line in its store worktree; the new tip.
  std::string checkpoint(const std::string& id, const std::map<std::string, std::string>& files) {
    auto wt = session_services::session_workspace::require_ruzorivuv_worktree(app_, id);
    auto r = environment::open_repository(wt.string());
    git_oid head;
    EXPECT_EQ(git_reference_name_to_id(&head, r.get(), "HEAD"), 0);
    std::map<std::string, std::string> all = {{"README", "base\n"}};
    for (const auto& [k, v] : files) all[k] = v;
    return environment::oid_to_hex(make_commit(r.get(), all, {head}, std::string("HEAD"), "work\n\nVornelith-Kind: auto\n"));
  }
  std::string branch_of(const std::string& id) { return *manager->get_session(id)->branch_name; }
  std::optional<std::string> tip(const std::filesystem::path& repo, const std::string& ref) {
    auto r = git({"rev-parse", "--verify", "-q", ref}, {}, repo);
    if (!r.success()) return std::nullopt;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A commit on origin's `branch` made by someone else (another clone), pushed; its id.
  std::string push_from_elsewhere(const std::string& branch, const std::string& file) {
    auto other = home_.home() / ("elsewhere-" + file);
    if (!std::filesystem::exists(other)) git_ok(home_.home(), {"clone", "-q", origin.string(), other.string()});
    git_ok(other, {"fetch", "-q", "origin"});
    git_ok(other, {"checkout", "-q", "-B", branch, "origin/" + branch});
    std::ofstream(other / file) << "theirs\n";
    git_ok(other, {"add", file});
    git_ok(other, {"-c", "user.name=O", "-c", "user.email=o@example.test", "commit", "-q", "-m", "theirs " + file});
    git_ok(other, {"push", "-q", "origin", branch});
    return git_ok(other, {"rev-parse", "HEAD"});
  }
  codec::Json run(const std::string& name, const codec::Json& args) { return call(name, args); }
  std::string fails(const std::string& name, const codec::Json& args) {
    return failure_text([&] { call(name, args); });
  }
  // The names and payloads of the events since the last drain, "name payload".
  std::vector<std::string> events_seen() {
    std::vector<std::string> out;
    for (const auto& e : drain()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }
  std::vector<std::string> forge_routes() { return forge.routes(); }

  issues::testing_support::RouteFake forge;
  std::unique_ptr<issues::ScopedTrackerEndpoints> endpoints;
  ScopedEnv env;
  std::filesystem::path work;
  std::string forge_host = "github.com";
  std::mutex tokens_mutex;
  std::vector<std::string> tokens;
};

}  // namespace vornelith::testing
