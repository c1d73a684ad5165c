// A converted session's refs: where it stands, the commits an earlier run made from legacy
// checkpoints, the record rewrite, and the conversion of a session without a checkpoint chain
// (into a real bare repository, pushed to origin over smart HTTP on 127.0.0.1).

#include <gtest/gtest.h>

#include "environment/git2.hpp"
#include "fixture.hpp"
#include "migrate/identity.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/lines.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
using testing::commit_file;
using testing::LegacyFixture;

const std::string kSid = "0123456789abc";

std::string hex(const git_oid& oid) { return environment::oid_to_hex(oid); }

struct SessionRefsTest : ::testing::Test {
  LegacyFixture fx;
  vornelith::testing::ScopedEnv env;
  stdfs::path bare;
  git_repository* repo = nullptr;

  void SetUp() override {
    env.set("VORNELITH_HOME", fx.home.string());
    bare = fx.make_bare("acme", "base", {"main"});
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
  }
  void TearDown() override { git_repository_free(repo); }

  std::optional<git_oid> at(git_repository* r, const std::string& name) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, r, name.c_str()) != 0) return std::nullopt;
    return oid;
  }
  std::optional<std::string> hex_at(const std::string& name) {
    auto oid = at(repo, name);
    return oid ? std::optional<std::string>(hex(*oid)) : std::nullopt;
  }
  // A commit with the message, on `ref`.
  git_oid commit_with_message(const std::string& ref, const std::string& message,
                              const std::optional<git_oid>& parent = std::nullopt) {
    git_oid made = commit_file(repo, ref, "f", message, parent);
    git_commit* c = nullptr;
    git_commit_lookup(&c, repo, &made);
    git_oid amended;
    git_tree* tree = nullptr;
    git_commit_tree(&tree, c);
    const git_commit* parents[1] = {nullptr};
    git_commit* p = nullptr;
    if (parent) git_commit_lookup(&p, repo, &*parent);
    parents[0] = p;
    git_commit_create(&amended, repo, nullptr, git_commit_author(c), git_commit_committer(c), nullptr, message.c_str(),
                      tree, parent ? 1 : 0, parents);
    git_reference* r = nullptr;
    git_reference_create(&r, repo, ref.c_str(), &amended, 1, "test");
    git_reference_free(r);
    git_tree_free(tree);
    git_commit_free(c);
    git_commit_free(p);
    return amended;
  }
};

TEST(MigratedTrailerTest, TheFirstTrailerLineWithAnIdCounts) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"plain", "t\n\nVornelith-Migrated-From-Checkpoint: cp-1\nVornelith-Kind: manual\n", "cp-1"},
      {"blank id, then a real one", "t\n\nVornelith-Migrated-From-Checkpoint:    \nVornelith-Migrated-From-Checkpoint: cp-2\n",
       "cp-2"},
      {"exactly the prefix", "Vornelith-Migrated-From-Checkpoint: ", std::nullopt},
      {"indented", "t\n Vornelith-Migrated-From-Checkpoint: cp-3\n", std::nullopt},
      {"other case", "t\nvornelith-migrated-from-checkpoint: cp-4\n", std::nullopt},
      {"no blank after the colon", "t\nVornelith-Migrated-From-Checkpoint:cp-5\n", std::nullopt},
      {"carriage return and Unicode blanks trimmed", "t\r\nVornelith-Migrated-From-Checkpoint: \u3000cp-6\u00a0\r\n",
       "cp-6"},
      {"first of two ids", "Vornelith-Migrated-From-Checkpoint: a\nVornelith-Migrated-From-Checkpoint: b", "a"},
      {"not UTF-8", "t\xff\nVornelith-Migrated-From-Checkpoint: cp-7\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(migrated_checkpoint_id(c.message), c.id) << c.name;
}

TEST_F(SessionRefsTest, CurrentAndPublishedCommit) {
  const std::string line_a = worktree::line_ref_name(kSid, "a");
  const std::string line_b = worktree::line_ref_name(kSid, "b");
  const std::string published = worktree::published_ref_name(kSid);
  EXPECT_EQ(session_current_oid(bare, kSid), std::nullopt);
  EXPECT_EQ(session_published_oid(bare, kSid), std::nullopt);

  git_oid one = commit_file(repo, line_a, "f", "1");
  git_reference* r = nullptr;
  ASSERT_EQ(git_reference_create(&r, repo, line_b.c_str(), &one, 1, "t"), 0);
  git_reference_free(r);
  EXPECT_EQ(session_current_oid(bare, kSid), hex(one));  // two lines, one commit

  git_oid two = commit_file(repo, line_b, "f", "2", one);
  EXPECT_EQ(session_current_oid(bare, kSid), std::nullopt);  // lines disagree, nothing published
  git_oid pub = commit_file(repo, published, "f", "p");
  EXPECT_EQ(session_published_oid(bare, kSid), hex(pub));
  EXPECT_EQ(session_current_oid(bare, kSid), hex(pub));

  // A worktree with an unborn HEAD leaves it to the refs; one with a commit decides.
  stdfs::path wt = worktree::session_worktree_path(fx.home, kSid);
  git_repository* w = nullptr;
  ASSERT_EQ(git_repository_init(&w, wt.c_str(), 0), 0);
  EXPECT_EQ(session_current_oid(bare, kSid), hex(pub));
  git_oid head = commit_file(w, "refs/heads/master", "f", "wt");
  EXPECT_EQ(session_current_oid(bare, kSid), hex(head));
  git_repository_free(w);
  (void)two;

  try {
    session_published_oid(fx.tmp / "absent", kSid);
    FAIL();
  } catch (const MigrateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open bare repo " + (fx.tmp / "absent").string() + ": ", 0), 0u) << e.what();
  }
}

TEST_F(SessionRefsTest, CheckpointCommitMapPrefersLinesAndNewerCommits) {
  EXPECT_TRUE(migrated_checkpoint_commit_map(repo, kSid).empty());
  const std::string published = worktree::published_ref_name(kSid);
  // Reached only from the published ref: an older commit of cp-a, and cp-p.
  git_oid old_a = commit_with_message(published, "x\n\nVornelith-Migrated-From-Checkpoint: cp-a\n");
  git_oid p = commit_with_message(published, "x\n\nVornelith-Migrated-From-Checkpoint: cp-p\n", old_a);
  // The line: cp-a again (rebuilt), then cp-b twice (the newer wins), then a commit without trailer.
  git_oid a = commit_with_message(worktree::line_ref_name(kSid, "l"), "x\n\nVornelith-Migrated-From-Checkpoint: cp-a\n");
  git_oid b_old = commit_with_message(worktree::line_ref_name(kSid, "l"),
                                      "x\n\nVornelith-Migrated-From-Checkpoint: cp-b\n", a);
  git_oid b_new = commit_with_message(worktree::line_ref_name(kSid, "l"),
                                      "x\n\nVornelith-Migrated-From-Checkpoint: cp-b\n", b_old);
  commit_with_message(worktree::line_ref_name(kSid, "l"), "plain commit\n", b_new);
  auto map = migrated_checkpoint_commit_map(repo, kSid);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(hex(map.at("cp-a")), hex(a));
  EXPECT_EQ(hex(map.at("cp-b")), hex(b_new));
  EXPECT_EQ(hex(map.at("cp-p")), hex(p));
}

TEST_F(SessionRefsTest, UpdateMetaRefChainsVersions) {
  SessionMeta meta;
  meta.short_sid = kSid;
  meta.session_id = "legacy-1";
  meta.source = "new";
  update_meta_ref(bare, kSid, meta, "first");
  auto first = at(repo, meta_ref_name(kSid));
  ASSERT_TRUE(first);
  git_commit* c = nullptr;
  ASSERT_EQ(git_commit_lookup(&c, repo, &*first), 0);
  EXPECT_EQ(git_commit_parentcount(c), 0u);
  git_commit_free(c);

  meta.title = "renamed";
  update_meta_ref(bare, kSid, meta, "codex: repair cli_session_id");
  auto second = at(repo, meta_ref_name(kSid));
  ASSERT_EQ(git_commit_lookup(&c, repo, &*second), 0);
  ASSERT_EQ(git_commit_parentcount(c), 1u);
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(c, 0), &*first));
  EXPECT_STREQ(git_commit_message(c), "codex: repair cli_session_id");
  git_commit_free(c);
  EXPECT_EQ(SessionMeta::load(bare, kSid), meta);
  // Both versions (a commit, a tree and a blob each) are the session's own.
  EXPECT_EQ(testing::expect_content_is_the_sessions(bare, kSid), 6u);
}

SessionMeta record(std::optional<std::string> session_id = "legacy-1", std::optional<std::string> by = std::nullopt) {
  SessionMeta meta;
  meta.short_sid = kSid;
  meta.session_id = std::move(session_id);
  meta.source = "branch:feature";
  meta.migrated_by = std::move(by);
  return meta;
}

TEST_F(SessionRefsTest, BranchlessAndPublishedTargets) {
  git_repository* r = repo;
  git_oid main_local = *at(r, "refs/heads/main");
  git_oid feature_remote = commit_file(r, "refs/remotes/origin/feature", "f", "remote feature");
  git_oid release_remote = commit_file(r, "refs/remotes/origin/release", "f", "release");
  git_oid dev_local = commit_file(r, "refs/heads/dev", "f", "dev");
  git_oid unrelated = commit_file(r, "refs/heads/other", "f", "other");

  struct Case {
    const char* name;
    LocalRefTarget target;
    std::string tip;  // hex, or "error: ..." text
  };
  const Case cases[] = {
      {"published, only remote-tracking", PublishedTarget{"feature"}, hex(feature_remote)},
      {"published, local first", PublishedTarget{"main"}, hex(main_local)},
      {"published, untrimmed name", PublishedTarget{" main"},
       "error: branch ' main' not found in bare repo (neither refs/heads/ main nor refs/remotes/origin/ main)"},
      {"branchless, base main", BranchlessTarget{"main", std::nullopt}, hex(main_local)},
      {"branchless, base trimmed", BranchlessTarget{"  release\t", std::nullopt}, hex(release_remote)},
      {"branchless, unknown base falls to develop, dev", BranchlessTarget{"gone", std::nullopt}, hex(dev_local)},
      {"branchless, remembered commit", BranchlessTarget{"main", hex(unrelated)}, hex(unrelated)},
      {"branchless, remembered short prefix is padded, no such commit", BranchlessTarget{"main", std::string("abc")},
       hex(main_local)},
      {"branchless, remembered not hex", BranchlessTarget{"main", std::string("zz-top")},
       "error: invalid remembered base oid zz-top: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sid = "sid" + std::to_string(n++) + "aaaaaaaaa";
    sid.resize(13, 'a');
    SessionMeta meta = record();
    meta.short_sid = sid;
    std::string got;
    try {
      auto out = migrate_branchless_or_published_session_local(bare, sid, c.target, meta, false, std::nullopt);
      EXPECT_EQ(out.word, "migrated") << c.name;
      bool published = std::holds_alternative<PublishedTarget>(c.target);
      got = *hex_at(worktree::line_ref_name(sid, sid));
      EXPECT_EQ(out.note, (published ? "local refs created (3) | tip=" : "local refs created (2) | tip=") +
                              got.substr(0, 10))
          << c.name;
      EXPECT_EQ(hex_at(worktree::published_ref_name(sid)), published ? std::optional<std::string>(got) : std::nullopt)
          << c.name;
      EXPECT_EQ(SessionMeta::load(bare, sid), meta) << c.name;
    } catch (const MigrateError& e) {
      got = std::string("error: ") + e.what();
      EXPECT_FALSE(at(r, meta_ref_name(sid))) << c.name;
      EXPECT_FALSE(at(r, worktree::line_ref_name(sid, sid))) << c.name;
    }
    if (c.tip.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.tip, 0), 0u) << c.name << ": " << got;
    }
    else EXPECT_EQ(got, c.tip) << c.name;
  }
}

TEST_F(SessionRefsTest, NoCandidateNamesEveryRefTried) {
  git_reference_remove(repo, "refs/heads/main");
  auto attempt = [&](const BranchlessTarget& t) {
    try {
      migrate_branchless_or_published_session_local(bare, kSid, t, record(), false, std::nullopt);
      return std::string("no error");
    } catch (const MigrateError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(attempt({std::nullopt, std::nullopt}),
            "no base branch found in bare repo (tried refs/heads/develop, refs/remotes/origin/develop, "
            "refs/heads/dev, refs/remotes/origin/dev, refs/heads/main, refs/remotes/origin/main, "
            "refs/heads/master, refs/remotes/origin/master)");
  EXPECT_EQ(attempt({"main", std::nullopt}),
            "no base branch found in bare repo (tried refs/heads/main, refs/remotes/origin/main, "
            "refs/heads/develop, refs/remotes/origin/develop, refs/heads/dev, refs/remotes/origin/dev, "
            "refs/heads/master, refs/remotes/origin/master)");
}

TEST_F(SessionRefsTest, MetaCommitMessageAndIdentity) {
  struct Case {
    std::optional<std::string> session_id;
    std::optional<std::string> by;
    std::string message;
    std::string author;
    std::string local_part;
  };
  const Case cases[] = {
      {"legacy-1", std::string("Build Bot"),
       "session meta (migrated from legacy-1)\n\nshort_sid: 0123456789abc\nlegacy_uuid: legacy-1", "Build Bot", "Build-Bot@"},
      {std::nullopt, std::string("   "),
       "session meta (migrated from (native))\n\nshort_sid: 0123456789abc\nlegacy_uuid: (native)", "vornelith-migrate", "vornelith-migrate@"},
      {std::nullopt, std::nullopt,
       "session meta (migrated from (native))\n\nshort_sid: 0123456789abc\nlegacy_uuid: (native)", "vornelith-migrate", "vornelith-migrate@"},
  };
  for (const auto& c : cases) {
    git_reference_remove(repo, meta_ref_name(kSid).c_str());
    migrate_branchless_or_published_session_local(bare, kSid, BranchlessTarget{"main", std::nullopt},
                                                  record(c.session_id, c.by), false, std::nullopt);
    git_commit* commit = nullptr;
    git_oid meta_commit = *at(repo, meta_ref_name(kSid));
    ASSERT_EQ(git_commit_lookup(&commit, repo, &meta_commit), 0);
    EXPECT_EQ(git_commit_message_raw(commit), c.message);
    EXPECT_EQ(git_commit_parentcount(commit), 0u);
    EXPECT_STREQ(git_commit_author(commit)->name, c.author.c_str());
    EXPECT_EQ(std::string(git_commit_committer(commit)->email).rfind(c.local_part, 0), 0u);
    EXPECT_EQ(std::string(git_commit_committer(commit)->email), vornelith_local_email(c.author));
    git_commit_free(commit);
  }
}

TEST_F(SessionRefsTest, AMetaRefMeansAlreadyMigrated) {
  commit_file(repo, meta_ref_name(kSid), "meta.json", "{}");
  commit_file(repo, "refs/heads/gone-after", "f", "x");
  auto out = migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"nowhere"}, record(), false,
                                                           std::nullopt);
  EXPECT_EQ(out.word, "skipped");
  EXPECT_EQ(out.note, "already migrated (local meta ref exists)");
  EXPECT_FALSE(at(repo, worktree::line_ref_name(kSid, kSid)));
}

TEST_F(SessionRefsTest, AFailureBeforeTheLineRefLeavesNoMetaRef) {
  // A ref below the line's name makes the line ref impossible to write.
  commit_file(repo, worktree::line_ref_name(kSid, kSid) + "/blocker", "f", "x");
  EXPECT_THROW(migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"main"}, record(), false,
                                                             std::nullopt),
               MigrateError);
  EXPECT_FALSE(at(repo, meta_ref_name(kSid)));
  EXPECT_FALSE(at(repo, worktree::published_ref_name(kSid)));
  // Once the obstacle is gone the next run converts the session whole.
  git_reference_remove(repo, (worktree::line_ref_name(kSid, kSid) + "/blocker").c_str());
  auto out = migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"main"}, record(), false,
                                                           std::nullopt);
  EXPECT_EQ(out.word, "migrated");
  EXPECT_TRUE(at(repo, worktree::line_ref_name(kSid, kSid)));
  EXPECT_TRUE(at(repo, worktree::published_ref_name(kSid)));
}

struct PushedSessionRefsTest : SessionRefsTest {
  std::optional<testing::ServedOrigin> served;
  git_repository* origin_repo = nullptr;
  ForgeAuth auth;

  void SetUp() override {
    SessionRefsTest::SetUp();
    served.emplace(fx.tmp / "srv", repo,
                   "#!/bin/sh\ncase \"$1\" in */published) echo 'published is frozen' >&2; exit 1;; esac\nexit 0\n");
    origin_repo = served->repo;
    auth = served->auth;
  }
  void TearDown() override {
    served.reset();
    SessionRefsTest::TearDown();
  }
};

TEST_F(PushedSessionRefsTest, PushesTheNewRefsThenOnlyExistingOnes) {
  auto out = migrate_branchless_or_published_session_local(bare, kSid, BranchlessTarget{"main", std::nullopt},
                                                           record(), true, auth);
  EXPECT_EQ(out.word, "migrated");
  EXPECT_EQ(out.note, "local refs created (2) | tip=" + hex(*at(repo, "refs/heads/main")).substr(0, 10) +
                          " + pushed to origin");
  EXPECT_TRUE(at(origin_repo, meta_ref_name(kSid)));
  EXPECT_TRUE(at(origin_repo, worktree::line_ref_name(kSid, kSid)));

  // Already migrated: every ref of the session goes, a payload ref included.
  commit_file(repo, "refs/vornelith/sessions/" + kSid + "/payloads/x", "f", "p");
  out = migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"nowhere"}, record(), true, auth);
  EXPECT_EQ(out.word, "migrated");
  EXPECT_EQ(out.note, "already had local refs; pushed 3 existing ref(s) to origin");
  EXPECT_TRUE(at(origin_repo, "refs/vornelith/sessions/" + kSid + "/payloads/x"));

  EXPECT_THROW(migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"main"}, record(), true,
                                                             std::nullopt),
               MigrateError);
}

TEST_F(PushedSessionRefsTest, ARefusedPushFailsAndKeepsTheLocalRefs) {
  try {
    migrate_branchless_or_published_session_local(bare, kSid, PublishedTarget{"main"}, record(), true, auth);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(worktree::published_ref_name(kSid)), std::string::npos) << e.what();
  }
  EXPECT_TRUE(at(repo, meta_ref_name(kSid)));
  EXPECT_TRUE(at(repo, worktree::published_ref_name(kSid)));
}

TEST_F(PushedSessionRefsTest, ExistingRefsOfASessionWithoutAnyPushNothing) {
  // No refs: nothing to push, so the unreachable origin is never asked.
  git_remote_set_url(repo, "origin", "http://127.0.0.1:1/none.git");
  EXPECT_EQ(push_existing_session_refs(repo, kSid, auth), 0u);
}

}  // namespace
}  // namespace vornelith::migrate
