// Legacy work-in-progress checkpoints into WIP refs over a real store and legacy database: the
// commits (parents, trailers, authors, times), payloads, unchanged checkpoints, the failures, and
// that no scratch directory outlives a checkpoint; then the whole post-ref completion.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "fixture.hpp"
#include "migrate/post_ref.hpp"
#include "migrate/session_refs.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_tree.hpp"
#include "support/fake_convex.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
using environment::oid_to_hex;

const char* kLegacy = "cccccccc-0000-0000-0000-000000000003";

struct WipTest : ::testing::Test {
  vornelith::testing::HermeticHome hh;
  vornelith::testing::ScopedEnv env;
  testing::LegacyFixture fx;
  std::string sid = short_sid_from_uuid(kLegacy);
  stdfs::path bare = hh.home() / "bare.git";
  stdfs::path tmp = hh.home() / "tmp";
  environment::RepoPtr repo;
  std::optional<HydrationContext> hydration;
  Args args;
  ruzorivuv::SessionMeta meta;
  git_oid base;  // the legacy checkpoint's commit, on the session's one line

  void SetUp() override {
    environment::git2_init();
    stdfs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());  // every scratch directory must be gone from here
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_init(&raw, bare.c_str(), 1), 0);
    repo.reset(raw);
    // The session's directory named before the test's handle reads the store: a handle opened
    // earlier does not read the objects the conversion writes there.
    environment::store_objects::ensure_session(stdfs::canonical(bare), sid);
    fx.add_session(kLegacy);
    meta.short_sid = sid;
    meta.migrated_by = "operator";
    base = testing::commit_file(repo.get(), ruzorivuv::worktree::line_ref_name(sid, "main"), "a.txt", "A");
    // Give the base commit the trailer the chain conversion writes.
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo.get(), &base);
    git_oid amended;
    git_commit_amend(&amended, c, ruzorivuv::worktree::line_ref_name(sid, "main").c_str(), nullptr, nullptr, nullptr,
                     "checkpoint\n\nVornelith-Migrated-From-Checkpoint: ckpt-real\n", nullptr);
    git_commit_free(c);
    base = amended;
  }

  // A manifest whose delta adds the files (name -> base64 content); none: no delta.
  std::string manifest(const std::string& name, const std::optional<std::string>& delta_ops) {
    const auto dir = hh.home() / "checkpoints" / name;
    stdfs::create_directories(dir);
    std::string m = "{}";
    if (delta_ops) {
      fs::atomic_write(dir / "delta.json", R"({"format_version":1,"operations":[)" + *delta_ops + "]}", 0644);
      m = R"({"workspace_delta_artifact":{"artifact_path":")" + (dir / "delta.json").string() + R"("}})";
    }
    fs::atomic_write(dir / "manifest.json", m, 0644);
    return (dir / "manifest.json").string();
  }
  static std::string add(const std::string& path, const std::string& b64) {
    return R"({"op":"Add","path":")" + path + R"(","content":")" + b64 + R"(","executable":false})";
  }

  void wip(const std::string& id, std::map<std::string, db::SqlValue> cols) {
    cols.try_emplace("kind", std::string("wip"));
    cols.try_emplace("base_oid", db::SqlValue());
    fx.add_checkpoint(id, kLegacy, std::move(cols));
  }

  uint64_t run() { return migrate_legacy_wip_refs(*fx.db, hydration, kLegacy, sid, bare, meta, args, MigratedCliSession{}); }

  std::optional<git_oid> wip_ref(const std::string& checkpoint) {
    git_oid out;
    const auto name = ruzorivuv::worktree::wip_ref_name(sid, short_sid_from_uuid(checkpoint));
    if (git_reference_name_to_id(&out, repo.get(), name.c_str()) != 0) return std::nullopt;
    return out;
  }
  environment::CommitPtr commit(const git_oid& id) {
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo.get(), &id), 0);
    return environment::CommitPtr(c);
  }
  std::string parent_hex(const git_oid& id) { return oid_to_hex(*git_commit_parent_id(commit(id).get(), 0)); }
  bool tree_has(const git_oid& id, const char* path) {
    git_tree* t = nullptr;
    git_commit_tree(&t, commit(id).get());
    git_tree_entry* e = nullptr;
    const bool found = git_tree_entry_bypath(&e, t, path) == 0;
    git_tree_entry_free(e);
    git_tree_free(t);
    return found;
  }
  bool tmp_is_empty() const { return stdfs::is_empty(tmp); }
};

TEST_F(WipTest, CommitsParentsTrailersAuthorsAndPayloads) {
  wip("w1", {{"parent_checkpoint_id", std::string("ckpt-real")}, {"title", std::string("first")},
             {"description", std::string("  why\n")}, {"created_at", std::string("2024-03-01T10:00:05+02:00")},
             {"created_by_display_name", std::string("Ann <ann@x>")},
             {"manifest_path", manifest("w1", add("b.txt", "Qg=="))}});
  wip("w2", {{"parent_checkpoint_id", std::string("w1")}, {"kind", std::string("auto_update")},
             {"description", std::string(" \n\t ")}, {"created_at", std::string("2024-03-02 noon")},
             {"created_by_user_id", std::string("u-7")}, {"manifest_path", manifest("w2", add("c.txt", "Qw=="))}});
  // Changes nothing: no commit, and w4 builds on w2's commit.
  wip("w3", {{"parent_checkpoint_id", std::string("w2")}, {"created_at", std::string("2024-03-03T00:00:00+00:00")},
             {"manifest_path", manifest("w3", std::nullopt)}});
  wip("w4", {{"parent_checkpoint_id", std::string("w3")}, {"created_at", std::string("2024-03-04T00:00:00+00:00")},
             {"manifest_path", manifest("w4", add("d.txt", "RA=="))}});
  // A parent never migrated: the session's current commit, not the row's base.
  const git_oid other = testing::commit_file(repo.get(), "refs/heads/elsewhere", "z.txt", "Z");
  wip("w5", {{"parent_checkpoint_id", std::string("gone")}, {"base_oid", oid_to_hex(other)},
             {"created_at", std::string("2024-03-05T00:00:00+00:00")}, {"manifest_path", manifest("w5", add("e.txt", "RQ=="))}});

  EXPECT_EQ(run(), 4u);

  const auto w1 = wip_ref("w1"), w2 = wip_ref("w2"), w4 = wip_ref("w4"), w5 = wip_ref("w5");
  ASSERT_TRUE(w1 && w2 && w4 && w5);
  EXPECT_FALSE(wip_ref("w3"));
  EXPECT_EQ(parent_hex(*w1), oid_to_hex(base));
  EXPECT_EQ(parent_hex(*w2), oid_to_hex(*w1));
  EXPECT_EQ(parent_hex(*w4), oid_to_hex(*w2));
  EXPECT_EQ(parent_hex(*w5), oid_to_hex(base));
  EXPECT_TRUE(tree_has(*w4, "a.txt") && tree_has(*w4, "b.txt") && tree_has(*w4, "c.txt") && tree_has(*w4, "d.txt"));
  EXPECT_FALSE(tree_has(*w5, "b.txt"));

  auto c1 = commit(*w1);
  EXPECT_STREQ(git_commit_message(c1.get()),
               "first\n\n  why\n\n\nVornelith-Migrated-From-Checkpoint: w1\nVornelith-Kind: wip\nVornelith-Legacy-Kind: wip\n");
  EXPECT_STREQ(git_commit_author(c1.get())->name, "Ann ann@x");
  EXPECT_STREQ(git_commit_author(c1.get())->email, "Ann-ann-x@vornelith.local");
  EXPECT_EQ(git_commit_author(c1.get())->when.time, 1709280005);
  EXPECT_EQ(git_commit_author(c1.get())->when.offset, 0);
  EXPECT_STREQ(git_commit_committer(c1.get())->name, "Ann ann@x");

  auto c2 = commit(*w2);
  EXPECT_STREQ(git_commit_message(c2.get()),
               "wip\n\nVornelith-Migrated-From-Checkpoint: w2\nVornelith-Kind: wip\nVornelith-Legacy-Kind: auto_update\n");
  EXPECT_STREQ(git_commit_author(c2.get())->name, "u-7");
  EXPECT_EQ(git_commit_author(c2.get())->when.time, 0) << "an unreadable date is the epoch";
  EXPECT_STREQ(git_commit_author(commit(*w4).get())->name, "operator");

  for (const auto& id : {*w1, *w2, *w4, *w5}) {
    git_oid payload;
    auto payloads = ruzorivuv::vorn::open_payload_repository(repo.get());
    ASSERT_EQ(git_reference_name_to_id(&payload, payloads.get(), ruzorivuv::vorn::payload_ref_name(sid, id).c_str()),
              0);
    git_commit* pc = nullptr;
    ASSERT_EQ(git_commit_lookup(&pc, payloads.get(), &payload), 0);
    environment::CommitPtr payload_commit(pc);
    git_tree* t = nullptr;
    git_commit_tree(&t, payload_commit.get());
    git_tree_entry* e = nullptr;
    ASSERT_EQ(git_tree_entry_bypath(&e, t, "metadata.json"), 0);
    git_blob* b = nullptr;
    git_blob_lookup(&b, payloads.get(), git_tree_entry_id(e));
    const std::string meta_json(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b));
    EXPECT_NE(meta_json.find("\"payloadSource\": \"migrated_wip\""), std::string::npos) << meta_json;
    EXPECT_NE(meta_json.find(oid_to_hex(id)), std::string::npos);
    git_blob_free(b);
    git_tree_entry_free(e);
    git_tree_free(t);
  }
  EXPECT_TRUE(tmp_is_empty()) << "scratch and state directories are removed";
  EXPECT_TRUE(stdfs::exists(hh.home() / "checkpoints/w1/delta.json")) << "checkpoint files are only read";

  // A rerun rewrites the same refs.
  EXPECT_EQ(run(), 4u);
  const auto again = wip_ref("w1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(git_oid_equal(&*again, &*w1));
}

TEST_F(WipTest, FailuresNameTheCheckpointAndLeaveNoScratch) {
  const struct {
    const char* name;
    std::map<std::string, db::SqlValue> cols;
    bool drop_lines;
    std::string want;
  } cases[] = {
      {"no parent at all", {{"manifest_path", std::string("/nonexistent/m.json")}}, true,
       "legacy WIP checkpoint wx has no migrated parent commit"},
      {"base that is not an object id", {{"base_oid", std::string("not-hex")}}, true,
       "legacy WIP checkpoint wx has no migrated parent commit"},
      {"parent missing from the repository", {{"base_oid", std::string(40, 'e')}}, true,
       "legacy WIP checkpoint wx parent commit " + std::string(40, 'e') + " is not reachable"},
      {"manifest unreadable", {{"manifest_path", std::string("/nonexistent/m.json")}}, false,
       "read manifest /nonexistent/m.json: No such file or directory"},
      {"delta does not apply", {}, false, "apply WIP checkpoint wx delta: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.db->execute("DELETE FROM session_checkpoints");
    auto cols = c.cols;
    cols.try_emplace("manifest_path",
                     manifest("wx", add("../outside.txt", "eA==")));
    wip("wx", cols);
    if (c.drop_lines) git_reference_remove(repo.get(), ruzorivuv::worktree::line_ref_name(sid, "main").c_str());
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.want.size()), c.want);
    }
    EXPECT_FALSE(wip_ref("wx"));
    EXPECT_TRUE(tmp_is_empty());
    git_reference* r = nullptr;
    git_reference_create(&r, repo.get(), ruzorivuv::worktree::line_ref_name(sid, "main").c_str(), &base, 1, "t");
    git_reference_free(r);
  }
}

TEST_F(WipTest, CompletionRunsWipThenLiveReplay) {
  testing::commit_file(repo.get(), meta_ref_name(sid), "meta.json", "{}");
  wip("w1", {{"parent_checkpoint_id", std::string("ckpt-real")}, {"manifest_path", manifest("w1", add("b.txt", "Qg=="))}});
  const auto live = fx.data_dir / "workspaces" / kLegacy;
  stdfs::create_directories(live);
  fs::atomic_write(live / "a.txt", "A", 0644);
  fs::atomic_write(live / "unsaved.txt", "U", 0644);

  const auto result = complete_legacy_post_ref_migration(*fx.db, hydration, kLegacy, sid, bare, hh.home() / ".vornelith",
                                                         fx.data_dir, meta, args, MigratedCliSession{}, std::nullopt);
  EXPECT_EQ(result, (PostRefMigrationResult{1, 1}));
  EXPECT_EQ(result.note_suffix(), " | finalized 1 WIP ref(s), 1 unsaved workspace path(s)");
  EXPECT_EQ(fs::read_file(hh.home() / ".vornelith/w" / sid / "unsaved.txt"), "U");

  // A failing WIP step ends the completion before the live replay.
  fx.add_checkpoint("w-bad", kLegacy, {{"kind", std::string("wip")}, {"manifest_path", std::string("/nonexistent")},
                                       {"created_at", std::string("2030-01-01T00:00:00+00:00")}});
  stdfs::remove_all(hh.home() / ".vornelith/w");
  EXPECT_THROW(complete_legacy_post_ref_migration(*fx.db, hydration, kLegacy, sid, bare, hh.home() / ".vornelith",
                                                  fx.data_dir, meta, args, MigratedCliSession{}, std::nullopt),
               std::exception);
  EXPECT_FALSE(stdfs::exists(hh.home() / ".vornelith/w" / sid / "unsaved.txt"));
}

TEST_F(WipTest, NoKeyOnThisDeviceEndsTheCompletionBeforeTheReplay) {
  // The session is mirrored in the cloud, its delta sealed, and the backend holds no wrapped key
  // for this device.
  http::set_api_client(testing::loopback_client(std::chrono::seconds(2)));
  vornelith::testing::FakeConvex cloud;
  cloud.answer_with([](const vornelith::testing::FakeConvex::Call&) { return vornelith::testing::FakeConvex::success(nullptr); });
  fx.db->execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cp' WHERE id = 'p0'");
  fx.db->execute("UPDATE sessions SET branch_name = 'feature/x' WHERE id = ?1", std::string(kLegacy));
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name, "
                 "agent_type) VALUES ('cloud-s1', 'org', 'cp', 'feature/x', 'claude-code')");
  testing::StoredDevice().store_all(*fx.db);
  const auto dir = hh.home() / "checkpoints/sealed";
  stdfs::create_directories(dir);
  fs::atomic_write(dir / "delta.bin", testing::seal_artifact(std::string(32, 'k'), "{}"), 0644);
  fs::atomic_write(dir / "manifest.json",
                   R"({"workspace_delta_artifact":{"artifact_path":")" + (dir / "delta.bin").string() + R"("}})", 0644);
  wip("w1", {{"parent_checkpoint_id", std::string("ckpt-real")}, {"manifest_path", (dir / "manifest.json").string()}});
  stdfs::create_directories(fx.data_dir / "workspaces" / kLegacy);
  args.convex_url = cloud.url();

  testing::CaptureStderr err;
  try {
    complete_legacy_post_ref_migration(*fx.db, hydration, kLegacy, sid, bare, hh.home() / ".vornelith", fx.data_dir, meta,
                                       args, MigratedCliSession{}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no session key on this device for legacy WIP checkpoint w1");
  }
  http::set_api_client(nullptr);
  EXPECT_FALSE(wip_ref("w1"));
  EXPECT_FALSE(stdfs::exists(hh.home() / ".vornelith/w" / sid)) << "the live replay did not run";
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace vornelith::migrate
