// The conversion of a legacy session with real checkpoints, over a real program database, real
// manifest and delta files and a real bare repository (origin over smart HTTP on 127.0.0.1 when
// pushing); the system's temporary directory is the test's own, so that nothing left in it
// escapes notice.

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_fixture.hpp"
#include "common/hash.hpp"
#include "common/session_ids.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "fixture.hpp"
#include "migrate/chain_migration.hpp"
#include "migrate/identity.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/lines.hpp"
#include "support/fake_convex.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
using testing::commit_file;
using testing::LegacyFixture;

const std::string kSession = "legacy-session-1";
const std::string kSid = short_sid_from_uuid(kSession);

std::string hex(const git_oid& oid) { return environment::oid_to_hex(oid); }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

// One file operation of a delta document.
std::string add_op(const std::string& path, const std::string& content) {
  return R"({"op":"Add","path":")" + path + R"(","content":")" + base64_encode(content) + R"("})";
}
std::string modify_op(const std::string& path, const std::string& content) {
  return R"({"op":"Modify","path":")" + path + R"(","content":")" + base64_encode(content) + R"("})";
}
std::string delete_op(const std::string& path) { return R"({"op":"Delete","path":")" + path + R"("})"; }

struct ChainMigrationTest : ::testing::Test {
  LegacyFixture fx;
  vornelith::testing::ScopedEnv env;
  stdfs::path tmpdir = fx.tmp / "system-tmp";
  stdfs::path bare;
  git_repository* repo = nullptr;
  git_oid base{};
  std::optional<HydrationContext> hydration;
  Args args;
  SessionMeta meta;
  MigratedCliSession cli;

  void SetUp() override {
    stdfs::create_directories(tmpdir);
    env.set("TMPDIR", tmpdir.string());
    env.set("VORNELITH_HOME", fx.home.string());
    env.set("HOME", (fx.tmp / "user").string());
    env.set("CODEX_HOME", (fx.tmp / "codex").string());
    bare = fx.make_bare("acme", "base", {"main"});
    // The session's directory named before the test's handle reads the store: a handle opened
    // earlier does not read the objects the conversion writes there.
    environment::store_objects::ensure_session(stdfs::canonical(bare), kSid);
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    base = *at("refs/heads/main");
    fx.add_session(kSession);
    meta.session_id = kSession;
    meta.short_sid = kSid;
    meta.source = "new";
    meta.agent_type = "shell";
    meta.migrated_by = "ops";
  }
  void TearDown() override { git_repository_free(repo); }

  std::optional<git_oid> at(const std::string& name, git_repository* r = nullptr) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, r ? r : repo, name.c_str()) != 0) return std::nullopt;
    return oid;
  }

  // A real checkpoint with a manifest naming a delta of the given operations (none: no delta).
  // With `scrollback`, the manifest also names a scrollback artifact of that text.
  void checkpoint(const std::string& id, std::map<std::string, db::SqlValue> columns,
                  const std::vector<std::string>& ops, const std::optional<std::string>& scrollback = std::nullopt) {
    stdfs::path dir = fx.data_dir / "checkpoints" / kSession / id;
    stdfs::create_directories(dir);
    codec::Json manifest = codec::Json::object();
    if (!ops.empty()) {
      std::string list;
      for (const auto& op : ops) list += (list.empty() ? "" : ",") + op;
      std::ofstream(dir / "workspace.delta.json") << R"({"format_version":1,"operations":[)" << list << "]}";
      manifest["workspace_delta_artifact"] = {{"artifact_path", (dir / "workspace.delta.json").string()}};
    }
    if (scrollback) {
      std::ofstream(dir / "scrollback.txt") << *scrollback;
      manifest["terminal_scrollback_artifact"] = {{"artifact_path", (dir / "scrollback.txt").string()}};
    }
    std::ofstream(dir / "manifest.json") << manifest.dump();
    columns["manifest_path"] = (dir / "manifest.json").string();
    columns.try_emplace("base_oid", hex(base));
    fx.add_checkpoint(id, kSession, std::move(columns));
  }

  SessionOutcome run(const std::optional<std::string>& current = std::nullopt,
                     const std::optional<std::string>& published = std::nullopt,
                     const std::optional<ForgeAuth>& auth = std::nullopt) {
    return migrate_chain_session(current, published, kSession, kSid, bare, auth, *fx.db, hydration, meta, args, cli);
  }

  std::string run_error(const std::optional<std::string>& current = std::nullopt,
                        const std::optional<std::string>& published = std::nullopt) {
    try {
      auto out = run(current, published);
      return "no error: " + out.word;
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  environment::CommitPtr commit(const git_oid& oid) {
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo, &oid), 0);
    return environment::CommitPtr(c);
  }
  environment::CommitPtr line_commit(const std::string& checkpoint_id) {
    auto oid = at(worktree::line_ref_name(kSid, short_sid_from_uuid(checkpoint_id)));
    EXPECT_TRUE(oid) << checkpoint_id;
    return oid ? commit(*oid) : nullptr;
  }
  // "path=content" of every blob of the commit's tree, sorted.
  std::vector<std::string> files_of(const git_commit* c) {
    git_tree* tree = nullptr;
    git_commit_tree(&tree, c);
    std::vector<std::string> out;
    struct Walk {
      git_repository* repo;
      std::vector<std::string>* out;
    } walk{git_commit_owner(c), &out};
    git_tree_walk(
        tree, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* payload) {
          auto* w = static_cast<Walk*>(payload);
          if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
          git_blob* b = nullptr;
          git_blob_lookup(&b, w->repo, git_tree_entry_id(e));
          w->out->push_back(std::string(root) + git_tree_entry_name(e) + "=" +
                            std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b)));
          git_blob_free(b);
          return 0;
        },
        &walk);
    git_tree_free(tree);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool tmpdir_empty() { return stdfs::is_empty(tmpdir); }
};

TEST_F(ChainMigrationTest, AChainOfThreeBecomesThreeCommitsOneLineAndTheMeta) {
  checkpoint("cp-a",
             {{"title", std::string("Add a")},
              {"description", std::string("first step")},
              {"created_by_display_name", std::string("Build Bot")},
              {"created_by_user_id", std::string("u-1")},
              {"created_at", std::string("2024-05-01T12:00:00+02:00")}},
             {add_op("a.txt", "alpha\n")}, std::string("scroll a"));
  checkpoint("cp-b",
             {{"parent_checkpoint_id", std::string("cp-a")},
              {"kind", std::string("publish")},
              {"title", std::string("")},
              {"created_by_user_id", std::string("u-2")},
              {"created_at", std::string("2024-05-02")}},
             {modify_op("a.txt", "alpha beta\n")});
  checkpoint("cp-c",
             {{"parent_checkpoint_id", std::string("cp-b")},
              {"description", std::string("")},
              {"created_by_display_name", std::string("  <\n>  ")},
              {"created_at", std::string("2024-05-03T00:00:00.750Z")}},
             {delete_op("f.txt"), add_op("dir/c.txt", "gamma\n")}, std::string("scroll c"));

  auto out = run();
  EXPECT_EQ(out.word, "migrated");
  EXPECT_EQ(out.note, "3 cps materialized, 1 line(s)");

  auto c = line_commit("cp-c");
  ASSERT_TRUE(c);
  ASSERT_EQ(git_commit_parentcount(c.get()), 1u);
  auto b = commit(*git_commit_parent_id(c.get(), 0));
  ASSERT_EQ(git_commit_parentcount(b.get()), 1u);
  auto a = commit(*git_commit_parent_id(b.get(), 0));
  ASSERT_EQ(git_commit_parentcount(a.get()), 1u);
  EXPECT_EQ(hex(*git_commit_parent_id(a.get(), 0)), hex(base));

  struct Expect {
    const git_commit* commit;
    std::string message;
    std::string name;
    std::string email_local;
    int64_t time;
    std::vector<std::string> files;
    std::string scrollback;  // in the payload: the chain's artifacts replayed in order
  };
  const Expect expects[] = {
      {a.get(),
       "Add a\n\nfirst step\n\nVornelith-Migrated-From-Checkpoint: cp-a\nVornelith-Kind: manual\n",
       "Build Bot", "Build-Bot@", 1714557600, {"a.txt=alpha\n", "f.txt=main"}, "scroll a"},
      {b.get(), "\n\nVornelith-Migrated-From-Checkpoint: cp-b\nVornelith-Kind: publish\n", "u-2", "u-2@", 0,
       {"a.txt=alpha beta\n", "f.txt=main"}, "scroll a"},
      {c.get(), "checkpoint cp-c\n\nVornelith-Migrated-From-Checkpoint: cp-c\nVornelith-Kind: manual\n", "ops",
       "ops@", 1714694400, {"a.txt=alpha beta\n", "dir/c.txt=gamma\n"}, "scroll c"},
  };
  for (const auto& e : expects) {
    EXPECT_EQ(git_commit_message_raw(e.commit), e.message);
    for (const git_signature* sig : {git_commit_author(e.commit), git_commit_committer(e.commit)}) {
      EXPECT_STREQ(sig->name, e.name.c_str()) << e.message;
      EXPECT_EQ(std::string(sig->email), vornelith_local_email(e.name));
      EXPECT_EQ(std::string(sig->email).rfind(e.email_local, 0), 0u) << sig->email;
      EXPECT_EQ(sig->when.time, e.time) << e.message;
      EXPECT_EQ(sig->when.offset, 0) << e.message;
    }
    EXPECT_EQ(files_of(e.commit), e.files) << e.message;
    // Each checkpoint has its payload commit.
    std::string id = hex(*git_commit_id(e.commit));
    auto payloads = ruzorivuv::vorn::open_payload_repository(repo);
    auto payload = at("refs/vornelith/sessions/" + kSid + "/payloads/" + id, payloads.get());
    ASSERT_TRUE(payload) << e.message;
    git_commit* pc = nullptr;
    ASSERT_EQ(git_commit_lookup(&pc, payloads.get(), &*payload), 0);
    environment::CommitPtr payload_commit(pc);
    EXPECT_EQ(std::string(git_commit_message_raw(payload_commit.get())), "Vornelith payload for " + id + "\n");
    auto payload_files = files_of(payload_commit.get());
    EXPECT_NE(std::find(payload_files.begin(), payload_files.end(), "scrollback=" + e.scrollback), payload_files.end())
        << joined(payload_files);
    bool metadata = std::any_of(payload_files.begin(), payload_files.end(), [&](const std::string& f) {
      return f.rfind("metadata.json=", 0) == 0 && f.find("\"checkpointOid\": \"" + id + "\"") != std::string::npos &&
             f.find("\"payloadSource\": \"migrated_checkpoint\"") != std::string::npos;
    });
    EXPECT_TRUE(metadata) << joined(payload_files);
  }

  auto meta_oid = at(meta_ref_name(kSid));
  ASSERT_TRUE(meta_oid);
  auto m = commit(*meta_oid);
  EXPECT_EQ(git_commit_message_raw(m.get()),
            "session meta (migrated from " + kSession + ")\n\nshort_sid: " + kSid + "\nlegacy_uuid: " + kSession +
                "\nleaf_count: 1\n");
  EXPECT_EQ(git_commit_parentcount(m.get()), 0u);
  EXPECT_EQ(SessionMeta::load(bare, kSid), meta);
  EXPECT_FALSE(at(worktree::published_ref_name(kSid)));
  EXPECT_TRUE(tmpdir_empty());

  // Converted once: a rerun reads nothing and writes nothing.
  fx.db->execute("DELETE FROM session_checkpoints");
  auto again = run();
  EXPECT_EQ(again.word, "skipped");
  EXPECT_EQ(again.note, "already migrated (local meta ref exists)");
  EXPECT_EQ(hex(*at(meta_ref_name(kSid))), hex(*meta_oid));
}

TEST_F(ChainMigrationTest, AForkWithCurrentRootHasThreeLinesTwoLeaves) {
  checkpoint("cp-a", {{"created_at", std::string("2024-01-01T00:00:00Z")}}, {add_op("a.txt", "a")});
  checkpoint("cp-b", {{"parent_checkpoint_id", std::string("cp-a")}, {"created_at", std::string("2024-01-02T00:00:00Z")}},
             {add_op("b.txt", "b")});
  checkpoint("cp-c", {{"parent_checkpoint_id", std::string("cp-a")}, {"created_at", std::string("2024-01-03T00:00:00Z")}},
             {add_op("c.txt", "c")});
  auto out = run(std::string("cp-a"), std::string("cp-b"));
  EXPECT_EQ(out.note, "3 cps materialized, 2 line(s)");
  auto a = line_commit("cp-a");
  auto b = line_commit("cp-b");
  auto c = line_commit("cp-c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(hex(*git_commit_parent_id(b.get(), 0)), hex(*git_commit_id(a.get())));
  EXPECT_EQ(hex(*git_commit_parent_id(c.get(), 0)), hex(*git_commit_id(a.get())));
  EXPECT_EQ(files_of(c.get()), (std::vector<std::string>{"a.txt=a", "c.txt=c", "f.txt=main"}));
  EXPECT_EQ(hex(*at(worktree::published_ref_name(kSid))), hex(*git_commit_id(b.get())));
  std::string message = git_commit_message_raw(commit(*at(meta_ref_name(kSid))).get());
  EXPECT_NE(message.find("\nleaf_count: 2\n"), std::string::npos) << message;
}

TEST_F(ChainMigrationTest, EachRootIsRebuiltFromItsOwnBase) {
  git_oid other = commit_file(repo, "refs/heads/other", "o.txt", "other base");
  checkpoint("cp-x", {{"created_at", std::string("2024-01-01T00:00:00Z")}}, {add_op("x.txt", "x")});
  checkpoint("cp-y", {{"base_oid", hex(other)}, {"created_at", std::string("2024-01-02T00:00:00Z")}},
             {add_op("y.txt", "y")});
  // A root naming no base takes the first one's.
  checkpoint("cp-z", {{"base_oid", std::string("  ")}, {"created_at", std::string("2024-01-03T00:00:00Z")}}, {});
  auto out = run();
  EXPECT_EQ(out.note, "3 cps materialized, 3 line(s)");
  auto x = line_commit("cp-x");
  auto y = line_commit("cp-y");
  auto z = line_commit("cp-z");
  ASSERT_TRUE(x && y && z);
  EXPECT_EQ(hex(*git_commit_parent_id(x.get(), 0)), hex(base));
  EXPECT_EQ(files_of(x.get()), (std::vector<std::string>{"f.txt=main", "x.txt=x"}));
  EXPECT_EQ(hex(*git_commit_parent_id(y.get(), 0)), hex(other));
  EXPECT_EQ(files_of(y.get()), (std::vector<std::string>{"o.txt=other base", "y.txt=y"}));
  EXPECT_EQ(hex(*git_commit_parent_id(z.get(), 0)), hex(base));
  EXPECT_EQ(files_of(z.get()), (std::vector<std::string>{"f.txt=main"}));
}

TEST_F(ChainMigrationTest, OutcomesThatWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::map<std::string, db::SqlValue>>> rows;
    std::string word;
    std::string note;
  };
  const std::string absent = "1111111111111111111111111111111111111111";
  const Case cases[] = {
      {"only work in progress", {{"w1", {{"kind", std::string("wip")}}}, {"u1", {{"kind", std::string("auto_update")}}}},
       "failed", "session has no real checkpoints (only WIPs)"},
      {"first base blank", {{"r1", {{"base_oid", std::string(" \t")}}}}, "skipped",
       "checkpoint chain has no base commit; ignored"},
      {"first base absent", {{"r1", {{"base_oid", nullptr}}}}, "skipped", "checkpoint chain has no base commit; ignored"},
      {"first base not in the repository", {{"r1", {{"base_oid", absent}}}}, "failed",
       "base commit " + absent + " not reachable in bare repo"},
      {"a later root's base not in the repository",
       {{"r1", {{"created_at", std::string("2024-01-01T00:00:00Z")}}},
        {"r2", {{"base_oid", absent}, {"created_at", std::string("2024-01-02T00:00:00Z")}}}},
       "failed", "base commit " + absent + " not reachable in bare repo"},
  };
  for (const auto& c : cases) {
    fx.db->execute("DELETE FROM session_checkpoints");
    for (const auto& [id, cols] : c.rows) checkpoint(id, cols, {add_op("n.txt", "n")});
    auto out = run();
    EXPECT_EQ(out.word, c.word) << c.name;
    EXPECT_EQ(out.note, c.note) << c.name;
    EXPECT_TRUE(existing_session_refs(repo, kSid).empty()) << c.name;
  }
  EXPECT_TRUE(tmpdir_empty());
}

TEST_F(ChainMigrationTest, FailuresLeaveNoMetaRefAndNoTemporaryFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::map<std::string, db::SqlValue>>> rows;
    std::vector<std::string> ops;
    std::optional<std::string> published;
    std::string error;
  };
  const Case cases[] = {
      {"a work-in-progress parent",
       {{"w1", {{"kind", std::string("wip")}}}, {"r1", {{"parent_checkpoint_id", std::string("w1")}}}},
       {add_op("n.txt", "n")}, std::nullopt, "parent cp w1 not yet materialized"},
      {"published names a work-in-progress row", {{"w1", {{"kind", std::string("wip")}}}, {"r1", {}}},
       {add_op("n.txt", "n")}, std::string("w1"), "legacy published checkpoint w1 was not materialized"},
      {"a delta that does not apply", {{"r1", {}}}, {delete_op("../outside")}, std::nullopt, "apply cp r1 delta: "},
      {"an invalid base", {{"r1", {{"base_oid", std::string("xyz")}}}}, {}, std::nullopt, "invalid base_oid xyz: "},
  };
  for (const auto& c : cases) {
    fx.db->execute("DELETE FROM session_checkpoints");
    for (const auto& [id, cols] : c.rows) checkpoint(id, cols, c.ops);
    std::string error = run_error(std::nullopt, c.published);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    EXPECT_FALSE(at(meta_ref_name(kSid))) << c.name;
    EXPECT_TRUE(tmpdir_empty()) << c.name;
  }
  // The published case wrote its line before failing; the next run overwrites it.
  EXPECT_TRUE(at(worktree::line_ref_name(kSid, short_sid_from_uuid("r1"))));
}

TEST_F(ChainMigrationTest, AManifestThatCannotBeReadIsNamed) {
  checkpoint("r1", {}, {});
  fx.db->execute("UPDATE session_checkpoints SET manifest_path = '/nonexistent/manifest.json'");
  EXPECT_EQ(run_error(), "read manifest /nonexistent/manifest.json: No such file or directory");
}

TEST_F(ChainMigrationTest, NoSessionKeyOnThisDeviceDefersWithoutWriting) {
  http::set_api_client(testing::loopback_client(std::chrono::seconds(2)));
  vornelith::testing::FakeConvex cloud;
  cloud.answer_with([](const vornelith::testing::FakeConvex::Call&) {
    return vornelith::testing::FakeConvex::success(nullptr);
  });
  testing::StoredDevice device;
  device.store_all(*fx.db);
  fx.db->execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cp' WHERE id = 'p0'");
  fx.db->execute("UPDATE sessions SET branch_name = 'feature/x' WHERE id = ?1", kSession);
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name, "
                 "agent_type) VALUES ('cloud-s1', 'org', 'cp', 'feature/x', 'claude-code')");
  checkpoint("r1", {}, {add_op("a.txt", "a")});
  checkpoint("r2", {{"parent_checkpoint_id", std::string("r1")}}, {add_op("b.txt", "b")});
  // The second checkpoint's delta was stored sealed with the session's key.
  stdfs::path sealed = fx.data_dir / "checkpoints" / kSession / "r2" / "workspace.delta.json";
  std::string plain = R"({"operations":[)" + add_op("b.txt", "b") + "]}";
  std::ofstream(sealed, std::ios::binary | std::ios::trunc) << testing::seal_artifact(std::string(32, 'k'), plain);
  args.convex_url = cloud.url();
  testing::CaptureStderr err;
  auto out = run();
  http::set_api_client(nullptr);
  EXPECT_EQ(out.word, "deferred");
  EXPECT_EQ(out.note, "no session key on this device; another participant will migrate");
  EXPECT_TRUE(existing_session_refs(repo, kSid).empty());
  EXPECT_TRUE(tmpdir_empty());
}

struct PushedChainMigrationTest : ChainMigrationTest {
  std::optional<testing::ServedOrigin> served;
  git_repository* origin_repo = nullptr;
  ForgeAuth auth;

  void SetUp() override {
    ChainMigrationTest::SetUp();
    served.emplace(fx.tmp / "srv", repo);
    origin_repo = served->repo;
    auth = served->auth;
    args.push = true;
  }
  void TearDown() override {
    served.reset();
    ChainMigrationTest::TearDown();
  }
};

TEST_F(PushedChainMigrationTest, PushesLinesPublishedAndMetaThenEveryRefOnARerun) {
  checkpoint("cp-a", {}, {add_op("a.txt", "a")});
  auto out = run(std::nullopt, std::string("cp-a"), auth);
  EXPECT_EQ(out.note, "1 cps materialized, 1 line(s) + pushed to origin");
  std::string line = worktree::line_ref_name(kSid, short_sid_from_uuid("cp-a"));
  EXPECT_TRUE(at(line, origin_repo));
  EXPECT_TRUE(at(worktree::published_ref_name(kSid), origin_repo));
  EXPECT_TRUE(at(meta_ref_name(kSid), origin_repo));
  std::string payload = "refs/vornelith/sessions/" + kSid + "/payloads/" + hex(*at(line));
  EXPECT_FALSE(at(payload, origin_repo));  // payloads go only with the already-migrated push

  auto again = run(std::nullopt, std::string("cp-a"), auth);
  EXPECT_EQ(again.word, "migrated");
  EXPECT_EQ(again.note, "already had local refs; pushed 4 existing ref(s) to origin");
  EXPECT_TRUE(at(payload, origin_repo));
}

}  // namespace
}  // namespace vornelith::migrate
