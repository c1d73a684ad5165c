// Session worktree materialization (every state a call can find, each run twice), clean-up,
// quarantine, the repair of non-portable tree paths, and review worktrees.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/review_worktree.hpp"
#include "ruzorivuv/tree_path_repair.hpp"
#include "ruzorivuv/vorn_git.hpp"
#include "ruzorivuv/worktree_steps.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_worktree_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::ruzorivuv::worktree {
namespace {

namespace stdfs = std::filesystem;
using testing::dir_files;
using testing::kind_message;
using testing::make_commit;
using testing::read_file;
using testing::ref_target;
using testing::set_ref;
using testing::write_file;

class MaterializeTest : public testing::SessionWorktreeTest {
 protected:
  stdfs::path materialize(const std::string& s, const std::optional<std::string>& line_id = std::nullopt) {
    return materialize_session_worktree(bare, store_home, s, line_id);
  }
  std::string line_of(const std::string& s) { return "ref: " + line_ref_name(s, "lllllllllllll") + "\n"; }
  // The quarantined directories of a session under w/.
  std::vector<stdfs::path> quarantined(const std::string& s) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(store_home / "w")) {
      if (e.path().filename().string().rfind(s + ".stale-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
  void expect_checkout_of_c2(const std::string& s) {
    stdfs::path w = worktree_of(s);
    EXPECT_EQ(read_file(w / "src/a.txt"), "two\n");
    EXPECT_EQ(read_file(w / "src/b.txt"), "b\n");
    EXPECT_FALSE(ref_target(repo.get(), "refs/heads/" + temp_branch_name(s)));
    auto status = testing::git({"-C", w.string(), "status", "--porcelain"});
    EXPECT_TRUE(status.success()) << status.err;
  }
};

TEST_F(MaterializeTest, EveryStateTwice) {
  struct Row {
    std::string name;
    std::function<void(const std::string& s)> arrange;
    std::function<void(const std::string& s, const stdfs::path& w)> check;  // after the first call
    std::string error = {};  // the failing step, both times
  };
  auto build = [&](const std::string& s) { materialize(s); };
  std::vector<Row> rows = {
      {"nothing there", [](const std::string&) {},
       [&](const std::string& s, const stdfs::path& w) {
         EXPECT_EQ(worktree_head(s), line_of(s));
         expect_checkout_of_c2(s);
         EXPECT_EQ(read_file(store_home / "session-state" / s / "scrollback"), "from the payload");
         EXPECT_EQ(w, worktree_of(s));
       }},
      {"HEAD on the published ref with a line at its tip",
       [&](const std::string& s) {
         build(s);
         set_ref(repo.get(), published_ref_name(s), c2);
         set_worktree_head(s, published_ref_name(s));
       },
       [&](const std::string& s, const stdfs::path&) { EXPECT_EQ(worktree_head(s), line_of(s)); }},
      {"HEAD on a line that does not exist",
       [&](const std::string& s) {
         build(s);
         set_worktree_head(s, line_ref_name(s, "mmmmmmmmmmmmm"));
       },
       nullptr, "peel existing worktree HEAD"},
      {"HEAD on the published ref without a line at its tip: adopted on a recovered line",
       [&](const std::string& s) {
         build(s);
         set_ref(repo.get(), published_ref_name(s), c1);
         set_worktree_head(s, published_ref_name(s));
       },
       [&](const std::string& s, const stdfs::path&) {
         std::string head = worktree_head(s);
         ASSERT_EQ(head.rfind("ref: " + line_prefix(s), 0), 0u) << head;
         EXPECT_NE(head, line_of(s));
         EXPECT_EQ(ref_target(repo.get(), head.substr(5, head.size() - 6)), c1);
         EXPECT_TRUE(quarantined(s).empty());
       }},
      {"a foreign repository at the worktree's place: moved aside, built",
       [&](const std::string& s) {
         build(s);
         stdfs::remove_all(worktree_of(s));
         auto foreign = testing::init_repo(worktree_of(s), false);
         git_oid own = make_commit(foreign.get(), {{"foreign.txt", "f"}});
         set_ref(foreign.get(), line_ref_name(s, "lllllllllllll"), own);
         git_reference* head = nullptr;
         ASSERT_EQ(git_reference_symbolic_create(&head, foreign.get(), "HEAD",
                                                 line_ref_name(s, "lllllllllllll").c_str(), 1, "t"),
                   0);
         git_reference_free(head);
       },
       [&](const std::string& s, const stdfs::path&) {
         expect_checkout_of_c2(s);
         auto q = quarantined(s);
         ASSERT_EQ(q.size(), 1u);
         EXPECT_TRUE(stdfs::is_directory(q[0] / ".git"));
         EXPECT_EQ(ref_target(repo.get(), line_ref_name(s, "lllllllllllll")), c2);
       }},
      // HEAD is no record of the session: its line is written back, its work stays.
      {"HEAD on a branch: its line written back, its work kept",
       [&](const std::string& s) {
         build(s);
         write_file(worktree_of(s) / "notes.txt", "mine");
         set_worktree_head(s, "refs/heads/main");
       },
       [&](const std::string& s, const stdfs::path&) {
         EXPECT_EQ(worktree_head(s), line_of(s));
         expect_checkout_of_c2(s);
         EXPECT_TRUE(quarantined(s).empty());
         EXPECT_EQ(read_file(worktree_of(s) / "notes.txt"), "mine");
       }},
      {"HEAD on another session's line: its own line written back, its work kept",
       [&](const std::string& s) {
         const std::string other = "z" + s.substr(1);
         add_session(other);
         set_ref(repo.get(), line_ref_name(other, "zzzzzzzzzzzzz"), c1);
         build(s);
         write_file(worktree_of(s) / "src/a.txt", "edited\n");
         set_worktree_head(s, line_ref_name(other, "zzzzzzzzzzzzz"));
       },
       [&](const std::string& s, const stdfs::path&) {
         EXPECT_EQ(worktree_head(s), line_of(s));
         EXPECT_TRUE(quarantined(s).empty());
         EXPECT_EQ(read_file(worktree_of(s) / "src/a.txt"), "edited\n");
         EXPECT_EQ(ref_target(repo.get(), line_ref_name("z" + s.substr(1), "zzzzzzzzzzzzz")), c1);
       }},
      {"a directory without an entry: moved aside, built",
       [&](const std::string& s) { write_file(worktree_of(s) / "untracked.txt", "keep me"); },
       [&](const std::string& s, const stdfs::path&) {
         expect_checkout_of_c2(s);
         auto q = quarantined(s);
         ASSERT_EQ(q.size(), 1u);
         EXPECT_EQ(dir_files(q[0]), (std::map<std::string, std::string>{{"untracked.txt", "keep me"}}));
       }},
      {"an empty directory without an entry: removed, built",
       [&](const std::string& s) { stdfs::create_directories(worktree_of(s) / ".git"); },
       [&](const std::string& s, const stdfs::path&) {
         expect_checkout_of_c2(s);
         EXPECT_TRUE(quarantined(s).empty());
       }},
      {"an entry without a directory: pruned, built",
       [&](const std::string& s) {
         build(s);
         stdfs::remove_all(worktree_of(s));
       },
       [&](const std::string& s, const stdfs::path&) {
         expect_checkout_of_c2(s);
         EXPECT_TRUE(quarantined(s).empty());
       }},
  };

  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string s = fmt::format("r{:012d}", n++);
    add_session(s);
    payload_with_scrollback_for(s, c2, "from the payload");
    row.arrange(s);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call == 0 ? "first call" : "second call");
      Snapshot before = snapshot(s);
      if (!row.error.empty()) {
        try {
          materialize(s);
          ADD_FAILURE();
        } catch (const Error& e) {
          EXPECT_EQ(e.op(), row.error);
        }
        EXPECT_EQ(snapshot(s), before);
        continue;
      }
      stdfs::path w = materialize(s);
      if (call == 0) {
        row.check(s, w);
      } else {
        EXPECT_EQ(snapshot(s), before);
      }
    }
  }
}

TEST_F(MaterializeTest, InterruptedAddIsRecovered) {
  materialize(sid);
  // As if the add had stopped before HEAD was attached: still on the temporary branch, and an
  // entry of an earlier interruption left under another name.
  set_ref(repo.get(), "refs/heads/" + temp_branch_name(sid), c2);
  set_worktree_head(sid, "refs/heads/" + temp_branch_name(sid));
  write_file(bare / "worktrees" / (sid + "1") / "HEAD", "ref: refs/heads/" + temp_branch_name(sid) + "\n");
  write_file(bare / "worktrees/other/HEAD", "ref: refs/heads/main\n");

  testing::LogCapture logs;
  materialize(sid);
  EXPECT_TRUE(logs.contains("ruzorivuv worktree: session " + sid + ": HEAD named refs/heads/" + temp_branch_name(sid) +
                            "; wrote back " + line_ref_name(sid, "lllllllllllll")));
  EXPECT_EQ(worktree_head(), line_of(sid));
  expect_checkout_of_c2(sid);
  EXPECT_TRUE(quarantined(sid).empty());
  EXPECT_FALSE(stdfs::exists(bare / "worktrees" / (sid + "1")));
  EXPECT_TRUE(stdfs::exists(bare / "worktrees/other"));
}

TEST_F(MaterializeTest, ABranchCheckedOutInAnotherEntryIsNotCheckedOutAgain) {
  // Another entry's HEAD names the temporary branch the add step makes a worktree on.
  write_file(bare / "worktrees/other/HEAD", "ref: refs/heads/" + temp_branch_name(sid) + "\n");
  const steps::AddLabels labels{"create", "find", "open", "attach", "attach", "drop {} {}"};
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, repo.get(), &c2), 0);
  store_git::CommitPtr commit(raw);
  const stdfs::path w = worktree_of(sid);
  try {
    steps::add_on_temp_branch(repo.get(), sid, w, commit.get(), line_ref_name(sid, "lllllllllllll"), labels);
    ADD_FAILURE() << "added on a branch checked out elsewhere";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::WorktreeAdd);
    EXPECT_NE(std::string(e.what()).find("already checked out"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(stdfs::exists(w));
  EXPECT_FALSE(stdfs::exists(bare / "worktrees" / sid));
  EXPECT_FALSE(ref_target(repo.get(), "refs/heads/" + temp_branch_name(sid)));

  stdfs::remove_all(bare / "worktrees/other");
  steps::add_on_temp_branch(repo.get(), sid, w, commit.get(), line_ref_name(sid, "lllllllllllll"), labels);
  EXPECT_EQ(worktree_head(), line_of(sid));
  expect_checkout_of_c2(sid);
}

// The entries' HEADs are kept by their files' stamps: one rewritten in place after it settled is
// read again; an entry that is a link counts for the checked-out test and is never removed as
// stale through it.
TEST_F(MaterializeTest, AnEntrysHeadRewrittenAfterItSettledOrBehindALinkStillCounts) {
  write_file(bare / "worktrees/other/HEAD", "ref: refs/heads/main\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(remove_stale_temp_branch_admin_entries(repo.get(), sid), 0u);  // read and kept
  const steps::AddLabels labels{"create", "find", "open", "attach", "attach", "drop {} {}"};
  git_commit* raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw, repo.get(), &c2), 0);
  store_git::CommitPtr commit(raw);
  const stdfs::path w = worktree_of(sid);
  auto add = [&]() -> std::string {
    try {
      steps::add_on_temp_branch(repo.get(), sid, w, commit.get(), line_ref_name(sid, "lllllllllllll"), labels);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  };
  write_file(bare / "worktrees/other/HEAD", "ref: refs/heads/" + temp_branch_name(sid) + "\n");  // same file
  EXPECT_NE(add().find("already checked out"), std::string::npos);
  stdfs::remove_all(bare / "worktrees/other");

  testing::TempDir outside;
  write_file(outside.path() / "entry/HEAD", "ref: refs/heads/" + temp_branch_name(sid) + "\n");
  stdfs::create_directory_symlink(outside.path() / "entry", bare / "worktrees/linked");
  EXPECT_EQ(remove_stale_temp_branch_admin_entries(repo.get(), sid), 0u);
  EXPECT_TRUE(stdfs::exists(outside.path() / "entry/HEAD"));
  EXPECT_NE(add().find("already checked out"), std::string::npos);
  stdfs::remove(bare / "worktrees/linked");
  EXPECT_EQ(add(), "");
  EXPECT_EQ(worktree_head(), line_of(sid));
}

TEST_F(MaterializeTest, LineIdsRecordsAndIds) {
  // A named line decides only a build; a reusable worktree keeps its line.
  set_ref(repo.get(), line("zzzzzzzzzzzzz"), c1);
  materialize(sid, std::string("zzzzzzzzzzzzz"));
  EXPECT_EQ(read_file(worktree / "src/a.txt"), "one\n");
  materialize(sid, std::string("mmmmmmmmmmmmm"));
  EXPECT_EQ(worktree_head(), "ref: " + line("zzzzzzzzzzzzz") + "\n");

  // A build with a missing line fails after the stale state was cleared.
  std::string other = "q000000000000";
  add_session(other);
  write_file(worktree_of(other) / "x", "x");
  try {
    materialize(other, std::string("mmmmmmmmmmmmm"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::LineRefMissing);
  }
  EXPECT_FALSE(stdfs::exists(worktree_of(other)));
  EXPECT_EQ(quarantined(other).size(), 1u);

  // Lines without a record: refused before anything is touched.
  std::string unrecorded = "n000000000000";
  set_ref(repo.get(), line_ref_name(unrecorded, "lllllllllllll"), c2);
  write_file(worktree_of(unrecorded) / "x", "x");
  try {
    materialize(unrecorded);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::NoRuzorivuvRefs);
  }
  EXPECT_EQ(read_file(worktree_of(unrecorded) / "x"), "x");

  // Ids that are not short ids name no directory: w/ itself is never touched.
  for (std::string bad : {"", ".", "..", "*", "0123456789ab"}) {
    for (auto op : std::vector<std::function<void()>>{
             [&] { materialize(bad); }, [&] { cleanup_session_worktree(bare, store_home, bad); },
             [&] { materialize_review_worktree(bare, store_home, bad, "main"); },
             [&] { remove_or_quarantine_stale_worktree(store_home / "w", bad); }}) {
      try {
        op();
        ADD_FAILURE() << bad;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::InvalidShortSid) << bad;
      }
    }
  }
  EXPECT_EQ(read_file(worktree / "src/a.txt"), "one\n");

  // Clean-up removes the worktree, its entry and nothing of the refs; a second one finds nothing.
  auto refs_before = snapshot().refs;
  cleanup_session_worktree(bare, store_home, sid);
  EXPECT_FALSE(stdfs::exists(worktree));
  EXPECT_FALSE(stdfs::exists(bare / "worktrees" / sid));
  EXPECT_EQ(snapshot().refs, refs_before);
  cleanup_session_worktree(bare, store_home, sid);
}

TEST_F(MaterializeTest, QuarantineNames) {
  stdfs::path parent = store_home / "w";
  auto stale = [&](const std::string& content) {
    write_file(worktree / "f", content);
    remove_or_quarantine_stale_worktree(worktree, sid, 1700000000);
  };
  stale("a");
  EXPECT_EQ(read_file(parent / (sid + ".stale-1700000000") / "f"), "a");
  stale("b");
  EXPECT_EQ(read_file(parent / (sid + ".stale-1700000000-1") / "f"), "b");
  for (int n = 2; n <= 99; ++n) stdfs::create_directories(parent / fmt::format("{}.stale-1700000000-{}", sid, n));
  stale("c");
  EXPECT_EQ(read_file(parent / (sid + ".stale-1700000000-overflow") / "f"), "c");
  // Nothing but ".git": removed.
  stdfs::create_directories(worktree / ".git");
  remove_or_quarantine_stale_worktree(worktree, sid, 1700000001);
  EXPECT_FALSE(stdfs::exists(worktree));
  EXPECT_FALSE(stdfs::exists(parent / (sid + ".stale-1700000001")));
}

// ----- repair of non-portable tree paths -------------------------------------------------------

class RepairTest : public testing::SessionWorktreeTest {
 protected:
  std::map<std::string, std::string> files_of(const git_oid& commit_id) {
    return testing::tree_files(repo.get(), *git_commit_tree_id(commit(commit_id).get()));
  }
  git_oid parent_of(const git_oid& id) { return *git_commit_parent_id(commit(id).get(), 0); }
};

TEST_F(RepairTest, SharedHistoryMovesOnceAndUserCommitsStay) {
  // A user's commit with a backslash name is never rewritten.
  git_oid user = make_commit(repo.get(), {{"user\\file", "u"}}, {base});
  git_oid s1 = make_commit(repo.get(), {{"user\\file", "u"}, {"dir\\x.txt", "X"}, {"\xff\\raw", "R"}}, {user},
                           std::nullopt, kind_message("s1"));
  git_oid s2 = make_commit(repo.get(), {{"dir\\x.txt", "X2"}}, {s1}, std::nullopt, kind_message("s2"));
  git_oid s3 = make_commit(repo.get(), {{"clean.txt", "c"}}, {s2}, std::nullopt, kind_message("s3"));
  git_oid wip = make_commit(repo.get(), {{"dir\\w.txt", "W"}}, {s2}, std::nullopt, kind_message("wip", "wip"));
  set_ref(repo.get(), line("lllllllllllll"), s3);
  set_ref(repo.get(), line("mmmmmmmmmmmmm"), s2);
  set_ref(repo.get(), wip_ref_name(sid, "wwwwwwwwwwwww"), wip);
  set_ref(repo.get(), published_ref_name(sid), s3);
  payload_with_scrollback(s3, "tip payload");
  git_oid old_payload = *ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, s3));

  testing::LogCapture logs;
  EXPECT_EQ(repair_session_tree_paths(repo.get(), sid), 4u);
  EXPECT_TRUE(logs.contains("ruzorivuv worktree: repaired 4 ref(s) with non-portable git tree paths for session " + sid));
  git_oid n3 = *ref_target(repo.get(), line("lllllllllllll"));
  git_oid n2 = *ref_target(repo.get(), line("mmmmmmmmmmmmm"));
  git_oid nw = *ref_target(repo.get(), wip_ref_name(sid, "wwwwwwwwwwwww"));
  EXPECT_EQ(ref_target(repo.get(), published_ref_name(sid)), n3);
  EXPECT_NE(n3, s3);
  EXPECT_EQ(parent_of(n3), n2);
  EXPECT_EQ(parent_of(nw), n2);
  git_oid n1 = parent_of(n2);
  EXPECT_EQ(parent_of(n1), user);
  EXPECT_EQ(files_of(n1), (std::map<std::string, std::string>{{"user/file", "u"}, {"dir/x.txt", "X"}, {"\xff/raw", "R"}}));
  EXPECT_EQ(files_of(n2), (std::map<std::string, std::string>{{"dir/x.txt", "X2"}}));
  EXPECT_EQ(files_of(n3), files_of(s3));  // clean tree, new parent
  EXPECT_EQ(files_of(user), (std::map<std::string, std::string>{{"user\\file", "u"}}));
  auto c3 = commit(s3), r3 = commit(n3);
  EXPECT_STREQ(git_commit_message(r3.get()), git_commit_message(c3.get()));
  EXPECT_EQ(git_commit_author(r3.get())->when.time, git_commit_author(c3.get())->when.time);
  EXPECT_STREQ(git_commit_committer(r3.get())->email, git_commit_committer(c3.get())->email);
  // The tip's payload follows it; the rewritten ancestors get none.
  EXPECT_EQ(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, n3)), old_payload);
  EXPECT_FALSE(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, n1)));

  EXPECT_EQ(repair_session_tree_paths(repo.get(), sid), 0u);
}

TEST_F(RepairTest, CollisionsKeepTheirTreeAndStillMaterialize) {
  struct Case {
    std::map<std::string, std::string> files;
  } cases[] = {
      {{{"a\\b", "1"}, {"a/b", "2"}}},
      {{{"a\\b", "1"}, {"a", "file"}}},
      {{{"..\\escape", "1"}}},
  };
  for (const auto& c : cases) {
    git_oid s = make_commit(repo.get(), c.files, {c2}, std::nullopt, kind_message("collision"));
    set_ref(repo.get(), line("lllllllllllll"), s);
    testing::LogCapture logs;
    EXPECT_EQ(repair_session_tree_paths(repo.get(), sid), 0u);
    EXPECT_TRUE(logs.contains("ruzorivuv worktree: leaving commit " + environment::oid_to_hex(s) + " unrepaired"));
    EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), s);
    EXPECT_EQ(files_of(s), c.files);
  }
  git_oid s = make_commit(repo.get(), {{"a\\b", "1"}, {"a/b", "2"}}, {c2}, std::nullopt, kind_message("collision"));
  set_ref(repo.get(), line("lllllllllllll"), s);
  stdfs::path w = materialize_session_worktree(bare, store_home, sid);
  auto files = dir_files(w);
  files.erase(".git");
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"a\\b", "1"}, {"a/b", "2"}}));
}

TEST_F(RepairTest, MaterializationAfterARepair) {
  // A reusable worktree stays, its HEAD following the repaired line.
  stdfs::path w = materialize_session_worktree(bare, store_home, sid);
  git_oid s = make_commit(repo.get(), {{"x\\y", "Y"}}, {c2}, std::nullopt, kind_message("backslash"));
  set_ref(repo.get(), line("lllllllllllll"), s);
  Snapshot before = snapshot();
  materialize_session_worktree(bare, store_home, sid);
  Snapshot after = snapshot();
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.head, before.head);
  EXPECT_NE(ref_target(repo.get(), line("lllllllllllll")), s);

  // One that would be adopted is built afresh instead.
  set_ref(repo.get(), published_ref_name(sid), c1);
  set_worktree_head(sid, published_ref_name(sid));
  git_oid t = make_commit(repo.get(), {{"p\\q", "Q"}}, {c2}, std::nullopt, kind_message("backslash 2"));
  set_ref(repo.get(), line("ttttttttttttt"), t);
  materialize_session_worktree(bare, store_home, sid);
  EXPECT_NE(snapshot().inode, before.inode);
  EXPECT_EQ(dir_files(w).at("src/a.txt"), "one\n");
  EXPECT_EQ(files_of(*ref_target(repo.get(), line("ttttttttttttt"))).at("p/q"), "Q");
}

// ----- review worktrees -------------------------------------------------------------------------

// The files of a worktree, its ".git" link aside.
std::map<std::string, std::string> work_files(const stdfs::path& w) {
  auto files = dir_files(w);
  files.erase(".git");
  return files;
}

TEST_F(MaterializeTest, ReviewWorktreeFollowsItsBranch) {
  std::string r = "v000000000000";
  git_oid pr1 = make_commit(repo.get(), {{".gitignore", "*.log\n"}, {"pr.txt", "1"}}, {base});
  set_ref(repo.get(), "refs/remotes/origin/feature", pr1);
  set_ref(repo.get(), "refs/heads/feature", c2);  // the remote-tracking copy wins
  stdfs::path w = materialize_review_worktree(bare, store_home, r, "origin/feature");
  EXPECT_EQ(ref_target(repo.get(), review_ref_name(r)), pr1);
  EXPECT_EQ(worktree_head(r), "ref: " + review_ref_name(r) + "\n");
  EXPECT_EQ(work_files(w), (std::map<std::string, std::string>{{".gitignore", "*.log\n"}, {"pr.txt", "1"}}));
  EXPECT_FALSE(ref_target(repo.get(), "refs/heads/" + temp_branch_name(r)));

  git_oid pr2 = make_commit(repo.get(), {{".gitignore", "*.log\n"}, {"pr.txt", "2"}}, {pr1});
  set_ref(repo.get(), "refs/remotes/origin/feature", pr2);
  write_file(w / "pr.txt", "local edit");
  write_file(w / "new.txt", "untracked");
  write_file(w / "build.log", "ignored");
  Snapshot before = snapshot(r);
  EXPECT_EQ(materialize_review_worktree(bare, store_home, r, "feature"), w);
  EXPECT_EQ(snapshot(r).inode, before.inode);
  EXPECT_EQ(work_files(w),
            (std::map<std::string, std::string>{{".gitignore", "*.log\n"}, {"pr.txt", "2"}, {"build.log", "ignored"}}));

  // HEAD moved onto a branch by hand: moved aside and rebuilt.
  set_worktree_head(r, "refs/heads/main");
  materialize_review_worktree(bare, store_home, r, "feature");
  EXPECT_EQ(worktree_head(r), "ref: " + review_ref_name(r) + "\n");
  EXPECT_EQ(quarantined(r).size(), 1u);

  try {
    materialize_review_worktree(bare, store_home, r, "origin/nope");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), ("review worktree " + r +
                            " could not resolve branch origin/nope; tried refs/remotes/origin/nope, refs/heads/nope")
                               .c_str());
  }
  try {
    materialize_review_worktree(bare, store_home, r, "originfeature");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("tried refs/remotes/origin/originfeature, refs/heads/originfeature"),
              std::string::npos);
  }
}

// A store that is a checkout keeps its worktrees' entries in its `.git`: a review built again
// there clears the entry it left (and a stale temporary one) where they are, not beside the
// checkout.
TEST_F(MaterializeTest, ReviewWorktreeOfAStoreThatIsACheckout) {
  const stdfs::path checkout = home.home() / ".vornelith/repos/acme/checkout";
  testing::RepoPtr store = testing::init_repo(checkout, false);
  git_oid pr = make_commit(store.get(), {{"pr.txt", "1"}}, {}, std::string("refs/heads/feature"));
  const std::string r = "v000000000000";
  const stdfs::path w = materialize_review_worktree(checkout, store_home, r, "feature");
  const stdfs::path entries = checkout / ".git" / "worktrees";
  ASSERT_TRUE(stdfs::is_directory(entries / r));
  EXPECT_EQ(read_file(w / "pr.txt"), "1");

  // HEAD moved by hand, and an interrupted build's entry on the temporary branch: built again.
  write_file(entries / r / "HEAD", "ref: refs/heads/feature\n");
  write_file(entries / (r + "1") / "HEAD", "ref: refs/heads/" + temp_branch_name(r) + "\n");
  EXPECT_EQ(materialize_review_worktree(checkout, store_home, r, "feature"), w);
  EXPECT_EQ(read_file(entries / r / "HEAD"), "ref: " + review_ref_name(r) + "\n");
  EXPECT_EQ(ref_target(store.get(), review_ref_name(r)), pr);
  EXPECT_FALSE(stdfs::exists(entries / (r + "1")));
  EXPECT_FALSE(stdfs::exists(checkout / "worktrees"));
  EXPECT_EQ(read_file(w / "pr.txt"), "1");
}

}  // namespace
}  // namespace vornelith::ruzorivuv::worktree
