// Session-ref transport against origin served over smart HTTP on 127.0.0.1, and the credential
// lookup by the origin's exact host.

#include <gtest/gtest.h>

#include <fstream>

#include "../environment/git_http_server.hpp"
#include "common/secrets.hpp"
#include "environment/git2.hpp"
#include "fixture.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
using testing::LegacyFixture;

struct TransportTest : ::testing::Test {
  LegacyFixture fx;
  stdfs::path bare, origin;
  git_repository* repo = nullptr;
  git_repository* origin_repo = nullptr;
  std::optional<environment::testing::GitHttpServer> server;
  ForgeAuth auth;

  void SetUp() override {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(fx.data_dir / secrets::kKeyFileName));
    bare = fx.make_bare("acme", "base", {"main"});
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    auto served = fx.tmp / "srv";
    origin = served / "origin.git";
    stdfs::create_directories(served);
    ASSERT_EQ(git_repository_init(&origin_repo, origin.c_str(), 1), 0);
    ASSERT_EQ(std::system(("git -C " + origin.string() + " config http.receivepack true").c_str()), 0);
    {
      std::ofstream hook(origin / "hooks" / "update");
      hook << "#!/bin/sh\ncase \"$1\" in */frozen) echo 'frozen' >&2; exit 1;; esac\nexit 0\n";
    }
    stdfs::permissions(origin / "hooks" / "update", stdfs::perms::owner_all);
    server.emplace(served);
    git_remote* remote = nullptr;
    ASSERT_EQ(git_remote_create(&remote, repo, "origin", server->url("origin.git").c_str()), 0);
    git_remote_free(remote);
    auth.origin_url = server->url("origin.git");
    auth.auth.token = "tok-secret";
    auth.auth.host = "127.0.0.1";
  }
  void TearDown() override {
    git_repository_free(repo);
    git_repository_free(origin_repo);
  }
  static bool same(const std::optional<git_oid>& a, const git_oid& b) { return a && git_oid_equal(&*a, &b); }
  std::optional<git_oid> at(git_repository* r, const std::string& name) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, r, name.c_str()) != 0) return std::nullopt;
    return oid;
  }
};

const std::string kMeta = "refs/vornelith/sessions/abc/meta";
const std::string kLine = "refs/vornelith/sessions/abc/lines/main";

TEST_F(TransportTest, PushProbeAndFetch) {
  git_oid meta = testing::commit_file(repo, kMeta, "meta.json", "{}");
  git_oid line = testing::commit_file(repo, kLine, "f", "1");
  auto probed = probe_remote_refs(repo, {kMeta, kLine}, auth);
  EXPECT_FALSE(probed[kMeta]);
  auto outcome = push_session_refs(repo, {kMeta, kLine}, probed, auth);
  EXPECT_EQ(outcome.pushed, (std::vector<std::string>{kMeta, kLine}));
  EXPECT_TRUE(outcome.moved.empty());
  ASSERT_TRUE(at(origin_repo, kMeta));
  EXPECT_TRUE(same(at(origin_repo, kMeta), meta));

  // Forced: a rewritten line replaces origin's, guarded by what the probe saw.
  git_oid rewritten = testing::commit_file(repo, kLine, "f", "2");
  probed = probe_remote_refs(repo, {kLine}, auth);
  ASSERT_TRUE(probed[kLine]);
  EXPECT_TRUE(git_oid_equal(&*probed[kLine], &line));
  EXPECT_EQ(push_session_refs(repo, {kLine}, probed, auth).pushed, std::vector<std::string>{kLine});
  EXPECT_TRUE(same(at(origin_repo, kLine), rewritten));

  // Fetch brings origin's objects and moves no local ref.
  git_oid theirs = testing::commit_file(origin_repo, "refs/vornelith/sessions/other/meta", "m", "theirs");
  auto fetched = fetch_session_ref(repo, "refs/vornelith/sessions/other/meta", auth);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(git_oid_equal(&*fetched, &theirs));
  EXPECT_FALSE(at(repo, "refs/vornelith/sessions/other/meta"));
  git_commit* c = nullptr;
  EXPECT_EQ(git_commit_lookup(&c, repo, &theirs), 0);
  git_commit_free(c);
  // The token never went to plain http.
  EXPECT_EQ(server->authorization_attempts(), 0);
}

TEST_F(TransportTest, ARefMovedOnOriginIsRefusedAloneAndKept) {
  testing::commit_file(repo, kMeta, "meta.json", "{}");
  testing::commit_file(repo, kLine, "f", "mine");
  auto probed = probe_remote_refs(repo, {kMeta, kLine}, auth);
  // Another device migrates the same session meanwhile.
  git_oid theirs = testing::commit_file(origin_repo, kLine, "f", "theirs");
  auto outcome = push_session_refs(repo, {kMeta, kLine}, probed, auth);
  EXPECT_EQ(outcome.moved, std::vector<std::string>{kLine});
  EXPECT_EQ(outcome.pushed, std::vector<std::string>{kMeta});
  EXPECT_TRUE(same(at(origin_repo, kLine), theirs));
  EXPECT_TRUE(at(origin_repo, kMeta));
}

TEST_F(TransportTest, AHookRefusalFailsNamingTheRef) {
  const std::string frozen = "refs/vornelith/sessions/abc/frozen";
  testing::commit_file(repo, frozen, "f", "x");
  try {
    push_session_refs(repo, {frozen}, {}, auth);
    FAIL();
  } catch (const MigrateError& e) {
    EXPECT_NE(std::string(e.what()).find(frozen), std::string::npos) << e.what();
  }
}

TEST(ForgeAuthTest, TheOriginsExactHostFindsTheAccount) {
  const std::pair<const char*, const char*> hosts[] = {
      {"https://user:pw@github.com/acme/x.git", "github.com"},
      {"https://git.example.com:8443/a/b", "git.example.com:8443"},
      {"git@gitlab.com:acme/x.git", "gitlab.com"},
      {"ssh://git@host.example/a/b", "host.example"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(url_host(url), std::string(host)) << url;
  EXPECT_EQ(url_host("/local/path"), std::nullopt);

  LegacyFixture fx;
  secrets::set_default_vault(std::make_shared<secrets::Vault>(fx.data_dir / secrets::kKeyFileName));
  auto bare = fx.make_bare("acme", "x", {"main"});
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
  EXPECT_FALSE(lookup_forge_auth_for_bare(*fx.db, repo));  // no origin
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo, "origin", "https://git.example.com:8443/acme/x.git"), 0);
  git_remote_free(remote);
  fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                 "VALUES ('a', 'git.example.com', 'gitlab', 'no-port', 't', 't')");
  EXPECT_FALSE(lookup_forge_auth_for_bare(*fx.db, repo));  // the port is part of the host
  fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                 "VALUES ('b', 'git.example.com:8443', 'gitlab', 'with-port', 't', 't')");
  auto found = lookup_forge_auth_for_bare(*fx.db, repo);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->auth.token, "with-port");
  EXPECT_EQ(found->origin_url, "https://git.example.com:8443/acme/x.git");
  git_repository_free(repo);
}

}  // namespace
}  // namespace vornelith::migrate
