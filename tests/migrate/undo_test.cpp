// Undo over a real store: which refs go, the rows restored, the state reset, and a delete-push the
// origin refuses (served over smart HTTP, so its hook runs).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../environment/git_http_server.hpp"
#include "common/secrets.hpp"
#include "common/session_ids.hpp"
#include "environment/git2.hpp"
#include "fixture.hpp"
#include "migrate/legacy_sql.hpp"
#include "migrate/undo.hpp"

namespace vornelith::migrate {
namespace {

using testing::LegacyFixture;
namespace stdfs = std::filesystem;

const char* kMigrated = "aaaaaaaa-0000-0000-0000-000000000001";
const char* kOther = "bbbbbbbb-0000-0000-0000-000000000002";

struct UndoTest : ::testing::Test {
  LegacyFixture fx;
  stdfs::path bare;
  git_repository* repo = nullptr;
  std::string sid_a = short_sid_from_uuid(kMigrated);
  std::string sid_b = short_sid_from_uuid(kOther);
  std::string native = "nativesession0001";

  void SetUp() override {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(fx.data_dir / secrets::kKeyFileName));
    bare = fx.make_bare("acme", "base", {"main"});
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    for (const auto& sid : {sid_a, sid_b}) {
      testing::commit_file(repo, ref(sid, "meta"), "meta.json", R"({"short_sid":")" + sid + R"(","migrated_at":"2025-01-01T00:00:00+00:00"})");
      testing::commit_file(repo, ref(sid, "lines/main"), "f", sid);
    }
    testing::commit_file(repo, ref(native, "meta"), "meta.json", R"({"short_sid":"x","migrated_at":null})");
    testing::commit_file(repo, ref(native, "lines/main"), "f", "n");
    for (const char* other : {"refs/vornelith/users/u1", "refs/vornelith/deleted/d1", "refs/vornelith/reviews/r1",
                              "refs/vornelith/other/o1"})
      testing::commit_file(repo, other, "f", other);
    ensure_migration_sql_schema(*fx.db);
    fx.add_session(kMigrated, {{"title", std::string("A")}});
    fx.add_checkpoint("cpa", kMigrated);
    split_legacy_session_into_v2(*fx.db, kMigrated, sid_a, std::nullopt, std::nullopt, std::nullopt);
  }
  void TearDown() override { git_repository_free(repo); }

  static std::string ref(const std::string& sid, const std::string& rest) {
    return "refs/vornelith/sessions/" + sid + "/" + rest;
  }
  bool has(const std::string& name) {
    git_oid oid;
    return git_reference_name_to_id(&oid, repo, name.c_str()) == 0;
  }
  std::string run(const Args& args, MigrationState& state) {
    std::ostringstream out, err;
    run_undo(*fx.db, args, state, fx.home, out, err);
    return out.str();
  }
};

TEST_F(UndoTest, OneSessionLosesOnlyItsRefsAndGetsItsRowsBack) {
  MigrationState state = fresh_state();
  state.sessions[kMigrated].shape = "pure";
  state.sessions[kMigrated].status = "migrated";
  state.sessions[kMigrated].project_id = "p0";
  state.sessions[kMigrated].migrated_at = "t";
  state.sessions[kMigrated].error = "old";
  Args args;
  args.session = kMigrated;
  std::string out = run(args, state);
  EXPECT_FALSE(has(ref(sid_a, "meta")));
  EXPECT_FALSE(has(ref(sid_a, "lines/main")));
  EXPECT_TRUE(has(ref(sid_b, "meta")));
  EXPECT_TRUE(has(ref(native, "meta")));
  EXPECT_EQ(fx.db->query_value<std::string>("SELECT title FROM sessions WHERE id = ?1", kMigrated), "A");
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM session_checkpoints"), 1);
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 0);
  EXPECT_EQ(state.sessions[kMigrated].status, "pending");
  EXPECT_FALSE(state.sessions[kMigrated].error);
  EXPECT_FALSE(state.sessions[kMigrated].migrated_at);
  EXPECT_EQ(state.sessions[kMigrated].shape, "pure");
  std::string results = out.substr(out.find("\n== Results =="));
  EXPECT_EQ(results.substr(0, results.find("\nundo finished in ")),
            "\n== Results ==\n"
            "  refs listed         2\n"
            "  refs deleted        2\n"
            "  sessions touched    1\n"
            "  sql rows restored   sessions=1 checkpoints=1 shadow_ops=0 base_merge_logs=0 guest_agents=0\n");
}

TEST_F(UndoTest, AWholeStoreUndoTakesOnlyMigratedSessions) {
  MigrationState state = fresh_state();
  Args dry;
  dry.dry_run = true;
  dry.verbose = true;
  std::string out = run(dry, state);
  EXPECT_NE(out.find("  (dry) would delete " + ref(sid_a, "meta") + " in " + bare.string() + "\n"), std::string::npos);
  EXPECT_TRUE(has(ref(sid_a, "meta")));

  out = run(Args{}, state);
  EXPECT_NE(out.find("undo target count: 1 bare repo(s), 1 session ref namespace(s)\n"), std::string::npos);
  for (const auto& sid : {sid_a, sid_b}) {
    EXPECT_FALSE(has(ref(sid, "meta"))) << sid;
    EXPECT_FALSE(has(ref(sid, "lines/main"))) << sid;
  }
  // The program's own session and the other namespaces stay; no rows come back.
  EXPECT_TRUE(has(ref(native, "meta")));
  EXPECT_TRUE(has(ref(native, "lines/main")));
  for (const char* other : {"refs/vornelith/users/u1", "refs/vornelith/deleted/d1", "refs/vornelith/reviews/r1",
                            "refs/vornelith/other/o1"})
    EXPECT_TRUE(has(other)) << other;
  EXPECT_TRUE(stdfs::exists(bare));
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_NE(out.find("  sessions touched    0\n"), std::string::npos);
}

TEST_F(UndoTest, MissingProjectFailsBeforeAnyRefIsTouched) {
  MigrationState state = fresh_state();
  Args args;
  args.project = "nope";
  std::ostringstream out, err;
  EXPECT_THROW(run_undo(*fx.db, args, state, fx.home, out, err), MigrateError);
  EXPECT_TRUE(has(ref(sid_a, "meta")));
  args.project.reset();
  args.session = "unknown-session";
  try {
    run_undo(*fx.db, args, state, fx.home, out, err);
    FAIL();
  } catch (const MigrateError& e) {
    EXPECT_STREQ(e.what(), "session unknown-session not found in state or SQLite");
  }
}

TEST_F(UndoTest, ARefusedDeletePushKeepsTheLocalRefsAndStillRestores) {
  auto served = fx.tmp / "srv";
  auto origin = served / "origin.git";
  stdfs::create_directories(served);
  git_repository* origin_repo = nullptr;
  ASSERT_EQ(git_repository_init(&origin_repo, origin.c_str(), 1), 0);
  git_repository_free(origin_repo);
  ASSERT_EQ(std::system(("git -C " + origin.string() + " config http.receivepack true").c_str()), 0);
  {
    std::ofstream hook(origin / "hooks" / "update");
    // Refuses deleting a meta ref; everything else goes through.
    hook << "#!/bin/sh\ncase \"$3\" in *[!0]*) exit 0;; esac\ncase \"$1\" in */meta) echo 'meta is frozen' >&2; exit 1;; esac\nexit 0\n";
  }
  stdfs::permissions(origin / "hooks" / "update", stdfs::perms::owner_all);
  environment::testing::GitHttpServer server(served);
  git_remote* remote = nullptr;
  ASSERT_EQ(git_remote_create(&remote, repo, "origin", server.url("origin.git").c_str()), 0);
  git_remote_free(remote);
  // The refs exist on origin too.
  ASSERT_EQ(std::system(("git -C " + bare.string() + " push -q origin 'refs/vornelith/*:refs/vornelith/*' 2>/dev/null").c_str()), 0);
  auto host = server.url("x").substr(std::string("http://").size());
  host = host.substr(0, host.find('/'));
  fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                 "VALUES ('t1', ?1, 'github', 'tok-secret', 't', 't')", host);

  MigrationState state = fresh_state();
  state.sessions[kMigrated].project_id = "p0";
  state.sessions[kMigrated].status = "migrated";
  Args args;
  args.session = kMigrated;
  args.push = true;
  std::string out = run(args, state);
  EXPECT_TRUE(has(ref(sid_a, "meta")));
  EXPECT_TRUE(has(ref(sid_a, "lines/main")));
  EXPECT_NE(out.find(bare.string() + ": push --delete failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-secret"), std::string::npos);
  EXPECT_EQ(fx.db->query_value<int64_t>("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(state.sessions[kMigrated].status, "pending");
  // The token was never offered: the origin is plain http.
  EXPECT_EQ(server.authorization_attempts(), 0);
}

}  // namespace
}  // namespace vornelith::migrate
