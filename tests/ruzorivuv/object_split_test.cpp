// A store of the layout before the per-session object split (every session's objects, the
// shared history, an object no ref reaches and a payload all in the store's own objects) split
// on its first open: each session's objects in its own directory, the shared history in one of
// its own, the store's own objects left as they were (they are git's), nothing lost, whatever
// step a split was cut short at. Maintenance and the user's `git gc` keep the split; a session
// deleted for good leaves the store, its directory kept aside until git's prune expiry.

#include <gtest/gtest.h>

#include <set>

#include "common/store_refs.hpp"
#include "environment/git_cli.hpp"
#include "environment/object_dirs.hpp"
#include "environment/store_objects.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/payload_readers.hpp"
#include "ruzorivuv/restore.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "ruzorivuv/worktrees.hpp"
#include "session_worktree_fixture.hpp"

namespace vornelith::ruzorivuv {
namespace {

namespace stdfs = std::filesystem;
using environment::oid_to_hex;
using testing::make_commit;
using testing::set_ref;
using testing::write_file;

class ObjectSplitTest : public testing::SessionWorktreeTest {
 protected:
  void SetUp() override {
    SessionWorktreeTest::SetUp();
    git_dir = stdfs::canonical(bare);
    // Session A (sid): its line at c2, a WIP capture, a payload for c2, a worktree staging a file.
    wip = make_commit(repo.get(), {{"README", "base\n"}, {"src/a.txt", "wip of a\n"}}, {c2});
    set_ref(repo.get(), "refs/vornelith/wip/" + sid + "/w1", wip);
    payload_with_scrollback(c2, "scrollback of a\n");
    w = worktree::materialize_session_worktree(bare, store_home, sid);
    write_file(w / "staged.txt", "staged in a\n");
    ASSERT_TRUE(testing::git({"-C", w.string(), "add", "staged.txt"}).success());
    // Session B: a line of its own.
    add_session(b);
    d1 = make_commit(repo.get(), {{"README", "base\n"}, {"b.txt", "only b\n"}}, {base});
    set_ref(repo.get(), worktree::line_ref_name(b, "lllllllllllll"), d1);
    dangling = testing::blob(repo.get(), "no ref reaches this\n");
    to_layout_before();
    for (const auto& content : {"two\n", "staged in a\n", "only b\n", "base\n", "scrollback of a\n"})
      blobs[content] = hex_of_blob(content);
    everything = all_objects();
  }

  // Every session's objects and the payloads back among the store's own, as a store made before
  // held them, packed but for the object no ref reaches. (The sessions' directories stay, empty,
  // and named: this process remembers having named them.)
  void to_layout_before() {
    const stdfs::path home = store_refs::session_objects_home(git_dir);
    std::vector<stdfs::path> files;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(home, ec); !ec && it != stdfs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().parent_path().filename() != "info") files.push_back(it->path());
    for (const auto& file : files) {
      const stdfs::path rel = file.lexically_relative(file.parent_path().parent_path());
      stdfs::create_directories(git_dir / "objects" / rel.parent_path());
      stdfs::copy_file(file, git_dir / "objects" / rel, stdfs::copy_options::skip_existing);
      stdfs::remove(file);
    }
    stdfs::remove_all(store_refs::shared_objects_view(git_dir));
    std::string lines = testing::read_file(git_dir / "objects/info/alternates");
    for (size_t at; (at = lines.find("../vornelith-shared\n")) != std::string::npos;) lines.erase(at, 20);
    write_file(git_dir / "objects/info/alternates", lines);
    const stdfs::path payloads = vorn::payload_repository_dir(git_dir);
    git_ok({"fetch", "-q", payloads.string(), "+refs/vornelith/*:refs/vornelith/*"});
    payload_repo.reset();
    stdfs::remove_all(payloads);
    git_ok({"repack", "-q", "-a", "-d"});
    staged = hex_of_blob("staged in a\n");
  }

  std::string git_ok(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                     const std::map<std::string, std::optional<std::string>>& env = {}) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir=" + git_dir.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.stdin_data = input.value_or("");
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0) << args.front() << ": " << r.err;
    return r.out;
  }
  std::string hex_of_blob(const std::string& content) {
    std::string out = git_ok({"hash-object", "--stdin"}, content);
    return out.substr(0, 40);
  }
  // Whether the object directory `objects` alone holds the object (no alternates).
  bool holds(const stdfs::path& objects, const std::string& id) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir=" + git_dir.string(), "cat-file", "-e", id};
    o.env = {{"GIT_OBJECT_DIRECTORY", objects.string()}, {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt}};
    return run_process(o).exit_code == 0;
  }
  // Whether everything `revs` reach is read through `objects` and `alternates`, as an agent of
  // that session reads.
  bool reads_whole(const stdfs::path& objects, const std::optional<stdfs::path>& alternates,
                   const std::vector<std::string>& revs) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir=" + git_dir.string(), "rev-list", "--objects", "--quiet"};
    o.argv.insert(o.argv.end(), revs.begin(), revs.end());
    o.env = {{"GIT_OBJECT_DIRECTORY", objects.string()},
             {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
              alternates ? std::optional<std::string>(alternates->string()) : std::nullopt}};
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  }
  // Every object the store reads (its own and its alternates').
  std::set<std::string> all_objects() {
    std::set<std::string> out;
    std::string list = git_ok({"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
    for (size_t at = 0; at + 40 <= list.size(); at += 41) out.insert(list.substr(at, 40));
    return out;
  }
  void expect_nothing_lost() {
    std::string ids;
    for (const auto& id : everything) ids += id + "\n";
    // Read through the store, or its payload repository (payload objects leave the store).
    const std::string found = git_ok({"cat-file", "--batch-check"}, ids);
    size_t at = 0;
    while ((at = found.find(" missing", at)) != std::string::npos) {
      const std::string id = found.substr(found.rfind('\n', at) == std::string::npos ? 0 : found.rfind('\n', at) + 1, 40);
      ProcessOptions o;
      o.argv = {"git", "--git-dir=" + vorn::payload_repository_dir(git_dir).string(), "cat-file", "-e", id};
      EXPECT_EQ(run_process(o).exit_code, 0) << id << " is lost";
      ++at;
    }
    EXPECT_EQ(fsck_problems(), "");
  }
  // What `git fsck` finds wrong with the store, but that the session worktree's HEAD names a line
  // (no branch) and that the bare store's HEAD has no commit.
  std::string fsck_problems() {
    ProcessOptions o;
    o.argv = {"git", "--git-dir=" + git_dir.string(), "fsck", "--no-progress", "--no-dangling"};
    auto r = run_process(o);
    std::string out;
    const std::string text = r.out + r.err;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.find("points to something strange (refs/vornelith/sessions/") != std::string::npos ||
          line.starts_with("notice: HEAD points to an unborn branch"))
        continue;
      out += line + "\n";
    }
    return out;
  }
  // The split as the program's first open runs it; the test's own handle opened again, as it
  // read the alternates when it was opened.
  void split() {
    object_split::split_once(bare);
    repo.reset();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open_bare(&raw, bare.c_str()), 0);
    repo.reset(raw);
  }
  stdfs::path view() { return store_refs::shared_objects_view(git_dir); }
  stdfs::path dir_of(const std::string& s) { return store_refs::session_objects_place(git_dir, s); }

  // Each session's objects in its own directory alone; the shared history in its own; the
  // object no ref reaches in the store's own, which keeps everything; the payload in neither of
  // the program's, read through the program.
  void expect_split() {
    EXPECT_TRUE(object_split::is_split(git_dir));
    const std::vector<std::string> own_a = {oid_to_hex(c1), oid_to_hex(c2), oid_to_hex(wip), blobs["two\n"],
                                            staged, oid_to_hex(*git_commit_tree_id(commit(c2).get()))};
    for (const auto& id : own_a) {
      EXPECT_TRUE(holds(dir_of(sid), id)) << id;
      EXPECT_FALSE(holds(view(), id)) << id;
      EXPECT_FALSE(holds(dir_of(b), id)) << id;
    }
    for (const auto& id : {oid_to_hex(d1), blobs["only b\n"]}) {
      EXPECT_TRUE(holds(dir_of(b), id)) << id;
      EXPECT_FALSE(holds(view(), id)) << id;
      EXPECT_FALSE(holds(dir_of(sid), id)) << id;
    }
    for (const auto& id : {oid_to_hex(base), blobs["base\n"]}) {
      EXPECT_TRUE(holds(view(), id)) << id;
      EXPECT_FALSE(holds(dir_of(sid), id)) << id;
      EXPECT_FALSE(holds(dir_of(b), id)) << id;
    }
    EXPECT_TRUE(holds(git_dir / "objects", oid_to_hex(dangling)));
    for (const auto& objects : {view(), dir_of(sid), dir_of(b)}) EXPECT_FALSE(holds(objects, oid_to_hex(dangling)));
    for (const auto& objects : {view(), dir_of(sid), dir_of(b)}) EXPECT_FALSE(holds(objects, blobs["scrollback of a\n"]));
    EXPECT_EQ(vorn::scrollback_for_commit(bare, sid, c2), "scrollback of a\n");
    // What each session's agent reads is whole: its own directory and the shared history.
    EXPECT_TRUE(reads_whole(dir_of(sid), view(), {"--glob=refs/vornelith/sessions/" + sid, "--glob=refs/vornelith/wip/" + sid}));
    EXPECT_TRUE(reads_whole(dir_of(b), view(), {"--glob=refs/vornelith/sessions/" + b}));
    EXPECT_TRUE(reads_whole(view(), std::nullopt, {"refs/heads/main"}));
    expect_nothing_lost();
  }

  // The files of the store's objects and the sessions' directories.
  std::map<std::string, std::string> object_files() {
    auto out = testing::dir_files(git_dir / "objects");
    for (auto& [k, v] : testing::dir_files(store_refs::session_objects_home(git_dir))) out["sessions/" + k] = v;
    return out;
  }

  std::string b = "bbbbbbbbbbbbb";
  stdfs::path git_dir, w;
  git_oid wip{}, d1{}, dangling{};
  std::string staged;
  std::map<std::string, std::string> blobs;
  std::set<std::string> everything;
};

TEST_F(ObjectSplitTest, EachSessionsObjectsMoveToItsOwnDirectoryAndNothingIsLost) {
  ASSERT_FALSE(object_split::is_split(git_dir));
  ASSERT_TRUE(holds(git_dir / "objects", oid_to_hex(c2)));
  ASSERT_TRUE(holds(git_dir / "objects", staged));
  split();
  expect_split();
  // The program's restore and line work go on as before.
  worktree::restore_to(bare, store_home, sid, c1);
  EXPECT_EQ(testing::read_file(w / "src/a.txt"), "one\n");
  // A second split changes nothing.
  const auto files = object_files();
  object_split::split_once(bare);
  EXPECT_EQ(object_files(), files);
}

TEST_F(ObjectSplitTest, ASplitCutShortAtAnyStepLosesNothingAndCompletesWhenRunAgain) {
  int cut = 0;
  for (;; ++cut) {
    vorn::fault::ScopedFault fault(vorn::fault::Point::SplitStep, cut);
    try {
      object_split::split_once(bare);
      break;
    } catch (const Error&) {
    }
    SCOPED_TRACE("cut short after step " + std::to_string(cut));
    EXPECT_FALSE(object_split::is_split(git_dir));
    expect_nothing_lost();
    EXPECT_EQ(vorn::scrollback_for_commit(bare, sid, c2), "scrollback of a\n");
  }
  EXPECT_GE(cut, 4);
  expect_split();
}

// A session's worktree entry is its agent's to write: a HEAD and an index naming another
// session's objects take none of them into its directory.
TEST_F(ObjectSplitTest, WhatASessionsEntryNamesOfAnotherSessionStaysOutOfItsDirectory) {
  ASSERT_TRUE(testing::git({"-C", w.string(), "update-index", "--add", "--cacheinfo",
                            "100644," + blobs["only b\n"] + ",taken.txt"})
                  .success());
  write_file(bare / "worktrees" / sid / "HEAD", oid_to_hex(d1) + "\n");
  split();
  for (const auto& id : {oid_to_hex(d1), blobs["only b\n"]}) {
    EXPECT_FALSE(holds(dir_of(sid), id)) << id;
    EXPECT_TRUE(holds(dir_of(b), id)) << id;
  }
  // Its own staged blob still goes with it.
  EXPECT_TRUE(holds(dir_of(sid), staged));
  EXPECT_TRUE(reads_whole(dir_of(sid), view(), {"--glob=refs/vornelith/sessions/" + sid}));
}

TEST_F(ObjectSplitTest, AStoreWithNoSessionIsMarkedAtOnce) {
  testing::HermeticHome other;
  const stdfs::path empty = other.home() / ".vornelith/repos/acme/empty";
  auto fresh = testing::init_repo(empty, true);
  make_commit(fresh.get(), {{"README", "x\n"}}, {}, std::string("refs/heads/main"));
  auto objects = [&] {
    auto files = testing::dir_files(empty / "objects");
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("info/"); });
    return files;
  };
  const auto before = objects();
  object_split::split_once(empty);
  EXPECT_TRUE(object_split::is_split(empty));
  // Its own objects as they were; its shared history holds the commit, named first.
  EXPECT_EQ(objects(), before);
  EXPECT_TRUE(holds(store_refs::shared_objects_view(empty), oid_to_hex(*testing::ref_target(fresh.get(), "refs/heads/main"))));
  EXPECT_EQ(testing::read_file(empty / "objects/info/alternates"), "../vornelith-shared\n");
}

TEST_F(ObjectSplitTest, MaintenanceAndTheUsersGcKeepTheSplit) {
  split();
  // New loose objects in A's directory: one of its own, and a copy of one the shared history
  // holds (as a share leaves behind), which a `repack -l` of the store would take out of that.
  const std::string fresh = git_ok({"hash-object", "-w", "--stdin"}, std::string("a's new work\n"),
                                   {{"GIT_OBJECT_DIRECTORY", dir_of(sid).string()}})
                                .substr(0, 40);
  git_ok({"hash-object", "-w", "--stdin"}, std::string("base\n"), {{"GIT_OBJECT_DIRECTORY", dir_of(sid).string()}});
  ASSERT_TRUE(environment::git_cli::needs_maintenance(bare));
  environment::git_cli::run_maintenance_if_needed(bare);
  EXPECT_TRUE(environment::object_dirs::loose_objects(dir_of(sid)).empty());
  EXPECT_TRUE(holds(dir_of(sid), fresh));
  EXPECT_FALSE(holds(view(), fresh));
  EXPECT_FALSE(holds(dir_of(sid), blobs["base\n"]));
  expect_split();
  // The user's own gc in the store, without options.
  git_ok({"gc", "-q"});
  expect_split();
  EXPECT_TRUE(holds(dir_of(sid), fresh));
}

TEST_F(ObjectSplitTest, DeletingASessionForGoodSharesWhatMainCameToReachAndItsDirectoryGoesAfterThePruneExpiry) {
  split();
  // The user merged B's line into main; B has a WIP capture besides.
  const git_oid merged = make_commit(repo.get(), {{"README", "base\n"}, {"b.txt", "only b\n"}}, {base, d1},
                                     std::string("refs/heads/main"), "merge b");
  const git_oid b_wip = make_commit(repo.get(), {{"README", "base\n"}, {"b.txt", "b's wip\n"}}, {d1});
  set_ref(repo.get(), "refs/vornelith/wip/" + b + "/w1", b_wip);
  ASSERT_TRUE(stdfs::is_directory(dir_of(b)));
  tombstone::delete_session_refs(bare, b);
  EXPECT_EQ(testing::read_file(git_dir / "objects/info/alternates").find(b), std::string::npos);
  // Kept aside until git's prune expiry, then gone; the store whole throughout.
  EXPECT_TRUE(stdfs::exists(dir_of(b) / "vornelith-forgotten"));
  git_ok({"config", "gc.pruneExpire", "now"});
  EXPECT_EQ(environment::store_objects::remove_expired(git_dir), 1u);
  EXPECT_FALSE(stdfs::exists(dir_of(b)));
  EXPECT_FALSE(testing::ref_target(repo.get(), "refs/vornelith/wip/" + b + "/w1"));
  for (const auto& id : {oid_to_hex(d1), blobs["only b\n"], oid_to_hex(merged)}) EXPECT_TRUE(holds(view(), id)) << id;
  EXPECT_TRUE(reads_whole(view(), std::nullopt, {"refs/heads/main"}));
  EXPECT_TRUE(reads_whole(dir_of(sid), view(), {"--glob=refs/vornelith/sessions/" + sid}));
  EXPECT_EQ(fsck_problems(), "");
}

}  // namespace
}  // namespace vornelith::ruzorivuv
