// Work-in-progress capture, restore to a checkpoint, line switching and restore as uncommitted
// changes, in real session worktrees checked with the git program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/store_refs.hpp"
#include "environment/git_service.hpp"
#include "ruzorivuv/payload_repository.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/vorn_git.hpp"
#include "ruzorivuv/wip.hpp"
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

class WipRestoreTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    w = materialize_session_worktree(bare, store_home, sid);
  }
  std::string git_out(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", w.string()};
    full.insert(full.end(), args.begin(), args.end());
    auto r = testing::git(full);
    EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }
  std::string status() { return git_out({"status", "--porcelain", "--ignored"}); }
  std::vector<std::string> wip_refs() {
    std::vector<std::string> out;
    git_reference_iterator* it = nullptr;
    EXPECT_EQ(git_reference_iterator_glob_new(&it, repo.get(), wip_glob(sid).c_str()), 0);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it) == 0) out.push_back(name);
    git_reference_iterator_free(it);
    return out;
  }
  std::vector<std::string> all_lines() {
    std::vector<std::string> out;
    git_reference_iterator* it = nullptr;
    EXPECT_EQ(git_reference_iterator_glob_new(&it, repo.get(), line_glob(sid).c_str()), 0);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it) == 0) out.push_back(name);
    git_reference_iterator_free(it);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A dirty worktree: an unstaged edit, a staged new file, an untracked file, an ignored file and
  // a deletion.
  void make_dirty() {
    write_file(w / "src/a.txt", "edited\n");
    write_file(w / "staged.txt", "staged\n");
    git_out({"add", "staged.txt"});
    write_file(w / "new.txt", "new\n");
    write_file(w / ".gitignore", "*.log\n");
    write_file(w / "debug.log", "ignored\n");
    stdfs::remove(w / "src/b.txt");
  }
  std::map<std::string, std::string> commit_files(const git_oid& id) {
    return testing::tree_files(repo.get(), *git_commit_tree_id(commit(id).get()));
  }
  Error error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return Error::invalid_short_sid("");
  }
  stdfs::path w;
};

TEST(WipMessage, TitleAndDescription) {
  struct Case {
    std::optional<std::string> title, description;
    std::string message;
  } cases[] = {
      {std::nullopt, std::nullopt, "wip\n\nVornelith-Kind: wip\n"},
      {"  \t ", "  ", "wip\n\nVornelith-Kind: wip\n"},
      {" Try B ", std::nullopt, "Try B\n\nVornelith-Kind: wip\n"},
      {"T", "\n first\nsecond \n", "T\n\nfirst\nsecond\n\nVornelith-Kind: wip\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wip_message(c.title, c.description), c.message);
}

TEST_F(WipRestoreTest, CaptureLeavesTheWorktreeAsItWasAndIsReused) {
  EXPECT_EQ(capture_wip(store_home, sid, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(wip_refs().empty());

  make_dirty();
  std::string before = status();
  std::string index_before = read_file(bare / "worktrees" / sid / "index");
  auto wip = capture_wip(store_home, sid, std::string(" Attempt "), std::string("why"));
  ASSERT_TRUE(wip);
  EXPECT_EQ(status(), before);
  EXPECT_EQ(read_file(bare / "worktrees" / sid / "index"), index_before);
  EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), c2);
  EXPECT_EQ(wip_refs(), std::vector<std::string>{wip_ref_name(sid, wip->wip_id)});
  auto c = commit(wip->commit);
  ASSERT_EQ(git_commit_parentcount(c.get()), 1u);
  EXPECT_EQ(*git_commit_parent_id(c.get(), 0), c2);
  EXPECT_STREQ(git_commit_message(c.get()), "Attempt\n\nwhy\n\nVornelith-Kind: wip\n");
  EXPECT_EQ(commit_files(wip->commit), (std::map<std::string, std::string>{{"README", "base\n"},
                                                                           {"src/a.txt", "edited\n"},
                                                                           {"staged.txt", "staged\n"},
                                                                           {"new.txt", "new\n"},
                                                                           {".gitignore", "*.log\n"}}));
  EXPECT_TRUE(ref_target(vorn::open_payload_repository(repo.get()).get(), vorn::git::payload_ref_name(sid, wip->commit)));
  EXPECT_NE(read_file(store_home / "session-state" / sid / "metadata.json").find("\"payloadSource\": \"wip\""),
            std::string::npos);

  // The same state again: the same WIP, nothing written.
  auto again = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->wip_id, wip->wip_id);
  EXPECT_EQ(again->commit, wip->commit);
  EXPECT_EQ(wip_refs().size(), 1u);

  // Another state: another random id.
  write_file(w / "new.txt", "newer\n");
  auto other = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_NE(other->wip_id, wip->wip_id);
  EXPECT_EQ(wip_refs().size(), 2u);

  // A WIP ref with a further "/" is never reused, but is found by its commit.
  write_file(w / "new.txt", "nested\n");
  auto nested = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  set_ref(repo.get(), wip_prefix(sid) + "group/x", nested->commit);
  git_reference* del = nullptr;
  ASSERT_EQ(git_reference_lookup(&del, repo.get(), wip_ref_name(sid, nested->wip_id).c_str()), 0);
  ASSERT_EQ(git_reference_delete(del), 0);
  git_reference_free(del);
  auto fresh = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  EXPECT_NE(fresh->wip_id, "group/x");
  auto pointing = wip_refs_pointing_at(bare, sid, nested->commit);
  std::sort(pointing.begin(), pointing.end());
  std::vector<std::string> expected{wip_prefix(sid) + "group/x"};
  // Made within the same second as the nested one, the fresh capture is the very same commit.
  if (git_oid_equal(&fresh->commit, &nested->commit)) expected.push_back(wip_ref_name(sid, fresh->wip_id));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pointing, expected);

  // An unborn HEAD cannot be captured.
  set_worktree_head(sid, line("nnnnnnnnnnnnn"));
  EXPECT_EQ(error_of([&] { capture_wip(store_home, sid, std::nullopt, std::nullopt); }).op(),
            "head peel_to_commit (wip parent)");
}

// The parent is the tip of the session's own line, read from HEAD as data: a HEAD naming another
// session's line, or leading to another session's entry through a link, gives none.
// A directory nested past libgit2's limit: the capture is refused naming it, and nothing is
// captured; gone, the capture works.
TEST_F(WipRestoreTest, ADirectoryNestedTooDeepIsNamedByTheCapture) {
  write_file(w / "src/a.txt", "edited\n");
  ASSERT_TRUE(testing::make_nested_dirs(w / "deep", 120));
  std::string named = "deep";
  for (size_t depth = 1; depth <= environment::kMaxDirectoryDepth; ++depth) named += "/d";
  try {
    capture_wip(store_home, sid, std::nullopt, std::nullopt);
    ADD_FAILURE() << "captured";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr(": the directory " + named + " is nested deeper than 99 directories"));
  }
  EXPECT_TRUE(wip_refs().empty());
  EXPECT_TRUE(testing::remove_nested_dirs(w / "deep"));
  EXPECT_TRUE(capture_wip(store_home, sid, std::nullopt, std::nullopt));
}

TEST_F(WipRestoreTest, ACaptureTakesNoParentFromAnotherSession) {
  const std::string other = "zzzzzzzzzzzzz";
  add_session(other);
  set_ref(repo.get(), line_ref_name(other, "lllllllllllll"), c1);
  materialize_session_worktree(bare, store_home, other);
  make_dirty();
  const stdfs::path head = bare / "worktrees" / sid / "HEAD";
  const std::string own = read_file(head);
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"HEAD naming the other session's line", [&] { set_worktree_head(sid, line_ref_name(other, "lllllllllllll")); }},
      {"HEAD detached on the other session's tip",
       [&] { write_file(head, environment::oid_to_hex(c1) + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    EXPECT_EQ(error_of([&] { capture_wip(store_home, sid, std::nullopt, std::nullopt); }).op(), "head (wip parent)");
    EXPECT_TRUE(wip_refs().empty());
    write_file(head, own);
  }
  // Its own HEAD back, the capture stands on its own line.
  auto wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(commit(wip->commit).get(), 0), &c2));

  // In review mode HEAD names the session's own review ref: a capture stands on its commit.
  set_ref(repo.get(), review_ref_name(sid), c1);
  set_worktree_head(sid, review_ref_name(sid));
  auto reviewed = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(reviewed);
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(commit(reviewed->commit).get(), 0), &c1));
  // Another session's review ref is no parent either.
  set_ref(repo.get(), review_ref_name(other), c1);
  set_worktree_head(sid, review_ref_name(other));
  EXPECT_EQ(error_of([&] { capture_wip(store_home, sid, std::nullopt, std::nullopt); }).op(), "head (wip parent)");
  write_file(head, own);
}

TEST_F(WipRestoreTest, ACaptureStandsOnTheStoresObjectsAlone) {
  // The parent's blob is gone from the store (a checkpoint of before took one it never held).
  const std::string id = git_out({"rev-parse", "HEAD:src/a.txt"}).substr(0, 40);
  const stdfs::path loose = bare / "objects" / id.substr(0, 2) / id.substr(2);
  ASSERT_TRUE(stdfs::exists(loose)) << "the fixture's blob is not loose";
  stdfs::remove(loose);
  write_file(w / "new.txt", "more\n");
  // The worktree still holds the file: the blob is written again from it.
  auto wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  // Into the session's own objects.
  const stdfs::path again =
      store_refs::session_objects_place(stdfs::canonical(bare), sid) / id.substr(0, 2) / id.substr(2);
  EXPECT_TRUE(stdfs::exists(again));
  EXPECT_FALSE(stdfs::exists(loose));
  // Gone from the worktree too (and the index named it without a stat the file could match): the
  // capture fails naming the path.
  stdfs::remove(again);
  git_out({"update-index", "--assume-unchanged", "src/a.txt"});
  stdfs::remove(w / "src/a.txt");
  write_file(w / "new.txt", "more again\n");
  auto e = error_of([&] { capture_wip(store_home, sid, std::nullopt, std::nullopt); });
  EXPECT_EQ(e.op(), "write_tree (wip)");
  EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr("src/a.txt: object " + id + " is missing from the store"));
}

// What the git program records for the worktree after adding everything, through a copy of the
// index so the worktree's own stays as it is.
std::string git_add_all_tree(const stdfs::path& w, const stdfs::path& index, const stdfs::path& scratch) {
  stdfs::copy_file(index, scratch, stdfs::copy_options::overwrite_existing);
  std::map<std::string, std::optional<std::string>> env = {{"GIT_INDEX_FILE", scratch.string()}};
  auto added = testing::git({"-C", w.string(), "add", "-A"}, env);
  EXPECT_TRUE(added.success()) << added.err;
  auto tree = testing::git({"-C", w.string(), "write-tree"}, env);
  EXPECT_TRUE(tree.success()) << tree.err;
  return tree.out.substr(0, 40);
}

TEST_F(WipRestoreTest, TheCapturedTreeIsWhatAddingEverythingRecords) {
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"edits, a staged file, an untracked one, an ignored one, a deletion", [&] { make_dirty(); }},
      {"a directory replaced by a file",
       [&] {
         stdfs::remove_all(w / "src");
         write_file(w / "src", "now a file\n");
       }},
      {"a file replaced by a directory",
       [&] {
         stdfs::remove(w / "src/a.txt");
         write_file(w / "src/a.txt/inner", "inner\n");
       }},
      {"links and modes",
       [&] {
         stdfs::create_symlink("src/b.txt", w / "link");
         stdfs::remove(w / "README");
         stdfs::create_symlink("src/a.txt", w / "README");
         stdfs::permissions(w / "src/b.txt", stdfs::perms::owner_exec, stdfs::perm_options::add);
       }},
      {"line endings normalized by attributes",
       [&] {
         write_file(w / ".gitattributes", "*.txt text eol=lf\n");
         write_file(w / "src/crlf.txt", "one\r\ntwo\r\n");
       }},
      {"an empty file and a deep new directory",
       [&] {
         write_file(w / "empty", "");
         write_file(w / "x/y/z/deep.txt", "deep\n");
       }},
  };
  stdfs::path index = bare / "worktrees" / sid / "index";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git_out({"reset", "-q", "--hard"});
    git_out({"clean", "-q", "-fdx"});
    c.change();
    std::string expected = git_add_all_tree(w, index, home.home() / "scratch-index");
    auto wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
    ASSERT_TRUE(wip);
    EXPECT_EQ(environment::oid_to_hex(*git_commit_tree_id(commit(wip->commit).get())), expected);
  }
}

// A repository nested in the worktree is its commit in the capture, as in a checkpoint: read from
// its HEAD by the program, also where its objects are not in it (made by a git whose objects go
// elsewhere, as a sandboxed agent's go into its session's), staged or not, as `git add -A` takes it.
TEST_F(WipRestoreTest, ANestedRepositoryIsItsCommit) {
  const std::map<std::string, std::optional<std::string>> elsewhere = {
      {"GIT_OBJECT_DIRECTORY", (home.home() / "agent-objects").string()}};
  auto nested_repository = [&](const std::string& name, const std::map<std::string, std::optional<std::string>>& env) {
    const stdfs::path at = w / name;
    stdfs::create_directories(at);
    EXPECT_TRUE(testing::git({"-C", at.string(), "init", "-q"}, env).success());
    write_file(at / "inner.txt", name + "\n");
    EXPECT_TRUE(testing::git({"-C", at.string(), "add", "inner.txt"}, env).success());
    auto made = testing::git({"-C", at.string(), "-c", "user.name=A", "-c", "user.email=a@example.com", "commit",
                              "-q", "-m", name}, env);
    EXPECT_TRUE(made.success()) << made.err;
    auto head = testing::git({"-C", at.string(), "rev-parse", "HEAD"}, env);
    return head.out.substr(0, 40);
  };
  auto entries = [&](const git_oid& commit) {
    return git_out({"ls-tree", environment::oid_to_hex(commit), "--", "plain", "staged", "loose"});
  };
  const std::string plain = nested_repository("plain", {});
  auto wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_EQ(entries(wip->commit), "160000 commit " + plain + "\tplain\n");

  // The agent's: staged by its git, which finds the objects where its environment says.
  const std::string staged = nested_repository("staged", elsewhere);
  auto added = testing::git({"-C", w.string(), "add", "staged"}, elsewhere);
  ASSERT_TRUE(added.success()) << added.err;
  const std::string loose = nested_repository("loose", elsewhere);
  auto agents_status = [&] { return testing::git({"-C", w.string(), "status", "--porcelain"}, elsewhere).out; };
  const std::string status_before = agents_status();
  wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_EQ(entries(wip->commit), "160000 commit " + loose + "\tloose\n160000 commit " + plain +
                                      "\tplain\n160000 commit " + staged + "\tstaged\n");
  EXPECT_EQ(agents_status(), status_before);

  // A nested repository moved on is its new commit.
  write_file(w / "plain" / "inner.txt", "more\n");
  auto moved = testing::git({"-C", (w / "plain").string(), "-c", "user.name=A", "-c", "user.email=a@example.com",
                             "commit", "-q", "-am", "more"});
  ASSERT_TRUE(moved.success()) << moved.err;
  const std::string plain_now = testing::git({"-C", (w / "plain").string(), "rev-parse", "HEAD"}).out.substr(0, 40);
  wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  EXPECT_EQ(entries(wip->commit), "160000 commit " + loose + "\tloose\n160000 commit " + plain_now +
                                      "\tplain\n160000 commit " + staged + "\tstaged\n");

  // Restored as uncommitted changes, the WIP's files are unstaged and its nested repositories
  // staged as their commits: nothing in the worktree could hold the agent's for the next capture.
  ASSERT_TRUE(restore_wip_to_uncommitted(bare, store_home, sid, wip->commit));
  EXPECT_EQ(git_out({"ls-files", "-s", "--", "plain", "staged"}),
            "160000 " + plain_now + " 0\tplain\n160000 " + staged + " 0\tstaged\n");
  auto again = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(entries(again->commit), "160000 commit " + loose + "\tloose\n160000 commit " + plain_now +
                                        "\tplain\n160000 commit " + staged + "\tstaged\n");
}

TEST_F(WipRestoreTest, RestoreToStartsANewLineAfterCapturing) {
  make_dirty();
  std::string new_line = restore_to(bare, store_home, sid, c1);
  EXPECT_EQ(worktree_head(), "ref: " + line(new_line) + "\n");
  EXPECT_EQ(ref_target(repo.get(), line(new_line)), c1);
  EXPECT_EQ(ref_target(repo.get(), line("lllllllllllll")), c2);
  auto wips = wip_refs();
  ASSERT_EQ(wips.size(), 1u);
  EXPECT_EQ(*git_commit_parent_id(commit(*ref_target(repo.get(), wips[0])).get(), 0), c2);
  // Exactly the target's files; the ignored one stays (the untracked .gitignore that ignored it
  // is gone).
  auto files = dir_files(w);
  files.erase(".git");
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"README", "base\n"}, {"src/a.txt", "one\n"}, {"debug.log", "ignored\n"}}));
  EXPECT_EQ(status(), "?? debug.log\n");

  // Restoring to the current tip on a clean worktree: yet another line, no WIP.
  stdfs::remove(w / "debug.log");
  std::string again = restore_to(bare, store_home, sid, c1);
  EXPECT_NE(again, new_line);
  EXPECT_EQ(ref_target(repo.get(), line(again)), c1);
  EXPECT_EQ(wip_refs().size(), 1u);

  git_oid missing;
  git_oid_fromstr(&missing, "0123456789012345678901234567890123456789");
  EXPECT_EQ(error_of([&] { restore_to(bare, store_home, sid, missing); }).op(), "find_commit (restore target)");
}

// A restore a crash cut short while it checked out: HEAD on the new line at the target and its
// files written, the index still the one of before (it is written last). The same restore again
// leaves the index agreeing with the worktree and the line: the status shows nothing, and what it
// captured first is the worktree's own.
TEST_F(WipRestoreTest, ARestoreCutShortAndRunAgainLeavesNoStaleIndex) {
  const stdfs::path index = bare / "worktrees" / sid / "index";
  const std::string stale = read_file(index);
  set_ref(repo.get(), line("ccccccccccccc"), c1);
  set_worktree_head(sid, line("ccccccccccccc"));
  git_out({"read-tree", "-u", "--reset", environment::oid_to_hex(c1)});
  write_file(index, stale);
  ASSERT_NE(status(), "");  // what the stale index shows
  restore_to(bare, store_home, sid, c1);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(git_out({"diff", "--cached", "--name-status"}), "");
  EXPECT_EQ(git_out({"ls-files"}), "README\nsrc/a.txt\n");
  // A forced checkout on a sound index changes none of its entries.
  restore_to(bare, store_home, sid, c2);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(git_out({"ls-files"}), "README\nsrc/a.txt\nsrc/b.txt\n");
}

TEST_F(WipRestoreTest, SwitchingLines) {
  set_ref(repo.get(), line("ooooooooooooo"), c1);
  make_dirty();
  auto lines_before = all_lines();
  std::string status_before = status();
  struct Refusal {
    std::string ref;
    std::string op;
    std::string message;
  } refusals[] = {
      {"refs/vornelith/sessions/zzzzzzzzzzzzz/lines/lllllllllllll", "validate line ref for switch",
       "git op validate line ref for switch failed for " + sid + ": line ref does not belong to this session"},
      {"refs/heads/main", "validate line ref for switch", ""},
      {line("mmmmmmmmmmmmm"), "resolve target line ref", ""},
  };
  for (const auto& r : refusals) {
    Error e = error_of([&] { switch_to_line_ref(bare, store_home, sid, r.ref); });
    EXPECT_EQ(e.op(), r.op) << r.ref;
    if (!r.message.empty()) {
      EXPECT_STREQ(e.what(), r.message.c_str());
    }
    EXPECT_TRUE(wip_refs().empty()) << r.ref;
    EXPECT_EQ(status(), status_before);
    EXPECT_EQ(all_lines(), lines_before);
  }

  switch_to_line_ref(bare, store_home, sid, line("ooooooooooooo"));
  EXPECT_EQ(worktree_head(), "ref: " + line("ooooooooooooo") + "\n");
  EXPECT_EQ(read_file(w / "src/a.txt"), "one\n");
  EXPECT_EQ(wip_refs().size(), 1u);

  // A temporary update line is made once and reused.
  std::string temp = create_wip_update_line_and_switch(bare, store_home, sid, c2);
  EXPECT_TRUE(is_wip_update_line_ref(temp));
  EXPECT_EQ(temp.size(), line_prefix(sid).size() + 22);
  EXPECT_EQ(create_wip_update_line_and_switch(bare, store_home, sid, c2), temp);
  EXPECT_EQ(all_lines().size(), lines_before.size() + 1);
  EXPECT_EQ(worktree_head(), "ref: " + temp + "\n");
}

TEST_F(WipRestoreTest, RestoreAsUncommittedShowsTheCommitsChangesUnstaged) {
  EXPECT_EQ(error_of([&] { restore_commit_to_uncommitted(bare, store_home, sid, base, {}); }).op(),
            "parent(0) (restore as uncommitted)");
  EXPECT_EQ(worktree_head(), "ref: " + line("lllllllllllll") + "\n");

  testing::LogCapture logs;
  std::string new_line = restore_commit_to_uncommitted(bare, store_home, sid, c2, {"refs/vornelith/wip/none/x"});
  EXPECT_FALSE(logs.contains("restore-as-uncommitted"));
  EXPECT_EQ(worktree_head(), "ref: " + line(new_line) + "\n");
  EXPECT_EQ(ref_target(repo.get(), line(new_line)), c1);
  EXPECT_EQ(status(), " M src/a.txt\n?? src/b.txt\n");
  EXPECT_EQ(git_out({"diff"}), git_out({"diff", environment::oid_to_hex(c1), environment::oid_to_hex(c2), "--",
                                        "src/a.txt"}));
  EXPECT_EQ(git_out({"diff", "--cached"}), "");

  // A WIP restored as uncommitted is consumed.
  git_oid not_a_wip = c2;
  EXPECT_EQ(restore_wip_to_uncommitted(bare, store_home, sid, not_a_wip), std::nullopt);
  EXPECT_EQ(worktree_head(), "ref: " + line(new_line) + "\n");
  write_file(w / "src/a.txt", "wip content\n");
  auto wip = capture_wip(store_home, sid, std::nullopt, std::nullopt);
  ASSERT_TRUE(wip);
  git_out({"checkout", "--", "."});
  auto restored = restore_wip_to_uncommitted(bare, store_home, sid, wip->commit);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(wip_refs_pointing_at(bare, sid, wip->commit).empty());
  EXPECT_EQ(read_file(w / "src/a.txt"), "wip content\n");
  EXPECT_EQ(ref_target(repo.get(), line(*restored)), c1);
}

}  // namespace
}  // namespace vornelith::ruzorivuv::worktree
