// Each session's objects in a directory of its own beside the store, named in the store's
// alternates: a session's database writes there and reads the shared history and its own alone;
// what a shared ref comes to name is shared once and then lies in the shared history only (the
// user's `git gc` leaves out of its pack whatever an alternate holds); a fork copies what its
// commit reaches and nothing later; a session forgotten shares first what the shared refs reach.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include <optional>
#include <set>

#include <chrono>
#include <functional>
#include <future>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "environment/git2.hpp"
#include "environment/git_cli.hpp"
#include "environment/object_dirs.hpp"
#include "environment/session_objects.hpp"
#include "environment/store_objects.hpp"
#include "git_write_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::environment {
namespace {

namespace stdfs = std::filesystem;
using testing::git;

class SessionObjectDirs : public testing::GitWriteTest {
 protected:
  void SetUp() override {
    make_remote_and_clone();
    git(dir_.path(), {"clone", "-q", "--bare", work_.string(), path("store.git").string()});
    store_ = stdfs::canonical(path("store.git"));
    base_ = git(store_, {"rev-parse", "main"}).substr(0, 40);
  }
  RepoPtr open_store() const {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open_bare(&raw, store_.c_str()), 0);
    return RepoPtr(raw);
  }
  // A commit of `files` on `parent`, written through the session's own database (the store's with
  // no session), at `ref` (none: no ref).
  std::string commit_in(const std::string& sid, const std::map<std::string, std::string>& files,
                        const std::string& parent, const std::string& ref) {
    RepoPtr repo = open_store();
    if (sid.empty())
      store_objects::scope_to_store(repo.get());
    else
      store_objects::scope_to_session(repo.get(), sid);
    git_oid parent_id{};
    EXPECT_EQ(git_oid_fromstr(&parent_id, parent.c_str()), 0);
    git_commit* p = nullptr;
    EXPECT_EQ(git_commit_lookup(&p, repo.get(), &parent_id), 0);
    CommitPtr parent_commit(p);
    git_tree* t = nullptr;
    EXPECT_EQ(git_commit_tree(&t, p), 0);
    TreePtr base_tree(t);
    git_treebuilder* b = nullptr;
    EXPECT_EQ(git_treebuilder_new(&b, repo.get(), base_tree.get()), 0);
    TreeBuilderPtr builder(b);
    for (const auto& [name, text] : files) {
      git_oid blob{};
      EXPECT_EQ(git_blob_create_from_buffer(&blob, repo.get(), text.data(), text.size()), 0);
      EXPECT_EQ(git_treebuilder_insert(nullptr, b, name.c_str(), &blob, GIT_FILEMODE_BLOB), 0);
    }
    git_oid tree_id{};
    EXPECT_EQ(git_treebuilder_write(&tree_id, b), 0);
    git_tree* nt = nullptr;
    EXPECT_EQ(git_tree_lookup(&nt, repo.get(), &tree_id), 0);
    TreePtr tree(nt);
    git_signature* sig = nullptr;
    git_signature_new(&sig, "t", "t@example.com", 1700000000, 0);
    SignaturePtr owned(sig);
    const git_commit* parents[] = {p};
    git_oid id{};
    EXPECT_EQ(git_commit_create(&id, repo.get(), ref.empty() ? nullptr : ref.c_str(), sig, sig, nullptr, "c",
                                tree.get(), 1, parents),
              0);
    return oid_to_hex(id);
  }
  // git in the store writing into the session `sid`'s directory, reading the store's own objects
  // and the shared history besides: what it prints, up to the first 40 characters.
  std::string git_into_session(const std::string& sid, const std::vector<std::string>& args,
                               const std::string& input = "") {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = input;
    o.env["GIT_OBJECT_DIRECTORY"] = store_objects::ensure_session(store_, sid).string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = (store_ / "objects").string() + ":" + shared().string();
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
    return r.out.substr(0, 40);
  }
  // Whether the object directory `dir` holds `id` itself, no alternate read.
  bool holds(const stdfs::path& dir, const std::string& id) const {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string(), "cat-file", "-e", id};
    o.env["GIT_OBJECT_DIRECTORY"] = dir.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
    return run_process(o).success();
  }
  static git_oid oid(const std::string& hex) {
    git_oid id{};
    EXPECT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
    return id;
  }
  stdfs::path shared() const { return store_refs::shared_objects_view(store_); }
  stdfs::path place(const std::string& sid) const { return store_refs::session_objects_place(store_, sid); }
  std::string blob_of(const std::string& text) const {
    ProcessOptions o;
    o.argv = {"git", "hash-object", "--stdin"};
    o.stdin_data = text;
    return run_process(o).out.substr(0, 40);
  }
  bool fsck_clean() const {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string(), "fsck", "--no-dangling"};
    auto r = run_process(o);
    return r.success() && r.err.find("missing") == std::string::npos;
  }

  stdfs::path store_;
  std::string base_;
};

TEST_F(SessionObjectDirs, ASessionsDatabaseWritesIntoItsOwnDirectoryAndStandsOnNoOtherSessions) {
  const std::string b = commit_in("bbb", {{"b.txt", "B's secret\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string blob = blob_of("B's secret\n");
  store_objects::ensure_shared_view(store_);
  EXPECT_TRUE(holds(place("bbb"), b));
  EXPECT_TRUE(holds(place("bbb"), blob));
  EXPECT_FALSE(holds(shared(), b));
  EXPECT_FALSE(holds(shared(), blob));
  // The user's git reads it all through the alternates, and finds the store whole.
  EXPECT_EQ(git(store_, {"cat-file", "-p", b + ":b.txt"}), "B's secret");
  EXPECT_TRUE(fsck_clean());

  // Another session writing the same file holds it itself: libgit2 skips writing only what the
  // session can read, and it cannot read B's.
  const std::string a = commit_in("aaa", {{"a.txt", "B's secret\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  EXPECT_TRUE(holds(place("aaa"), blob));
  EXPECT_TRUE(holds(place("aaa"), a));
  EXPECT_FALSE(holds(place("aaa"), b));
  // Through its database the session sees its own and the shared history, nothing of B's.
  RepoPtr repo = open_store();
  store_objects::scope_to_session(repo.get(), "aaa");
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repo.get()), 0);
  OdbPtr owned(odb);
  git_oid id{};
  for (const auto& [hex, seen] : {std::pair{a, true}, std::pair{base_, true}, std::pair{b, false}}) {
    ASSERT_EQ(git_oid_fromstr(&id, hex.c_str()), 0);
    EXPECT_EQ(git_odb_exists(odb, &id) != 0, seen) << hex;
  }
}

TEST_F(SessionObjectDirs, TheStoresHandleReadsEverySessionsObjectsAndWritesIntoTheProgramsOwnDirectory) {
  store_objects::ensure_shared_view(store_);
  const std::string b = commit_in("bbb", {{"b.txt", "B's text\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string blob = blob_of("B's text\n");
  RepoPtr repo = open_store();
  store_objects::scope_to_store(repo.get());
  // A session named after the handle was given its database is read as well.
  const std::string c = commit_in("ccc", {{"c.txt", "C's text\n"}}, base_, "refs/vornelith/sessions/ccc/lines/l1");
  for (const auto& id : {b, c, base_}) {
    SCOPED_TRACE(id);
    git_object* found = nullptr;
    const git_oid full = oid(id);
    EXPECT_EQ(git_object_lookup(&found, repo.get(), &full, GIT_OBJECT_COMMIT), 0);
    git_object_free(found);
    found = nullptr;
    EXPECT_EQ(git_object_lookup_prefix(&found, repo.get(), &full, 12, GIT_OBJECT_COMMIT), 0);
    git_object_free(found);
  }
  // What it writes lands in the program's own directory of the store, also what a session's
  // directory or the store's own objects hold: where the user's gc prunes nothing.
  const auto loose = [](const stdfs::path& objects, const std::string& id) {
    return stdfs::exists(objects / id.substr(0, 2) / id.substr(2));
  };
  git_oid written{};
  ASSERT_EQ(git_blob_create_from_buffer(&written, repo.get(), "B's text\n", 9), 0);
  EXPECT_EQ(oid_to_hex(written), blob);
  EXPECT_TRUE(loose(store_refs::program_objects_place(store_), blob));
  EXPECT_FALSE(loose(store_ / "objects", blob));
  ASSERT_EQ(git_blob_create_from_buffer(&written, repo.get(), "only the store's\n", 17), 0);
  fs::atomic_write(path("theirs.txt"), "only the store's\n");
  git(store_, {"hash-object", "-w", path("theirs.txt").string()});  // the user's git's, in the store's own
  ASSERT_EQ(git_blob_create_from_buffer(&written, repo.get(), "only the store's\n", 17), 0);
  EXPECT_TRUE(loose(store_refs::program_objects_place(store_), oid_to_hex(written)));
  git_reference* ref = nullptr;
  const git_oid target = oid(b);
  EXPECT_EQ(git_reference_create(&ref, repo.get(), "refs/heads/from-b", &target, 0, "t"), 0);
  git_reference_free(ref);
  EXPECT_TRUE(fsck_clean());
}

TEST_F(SessionObjectDirs, WhatASharedRefComesToNameIsSharedOnceAndLeavesTheSessionsDirectories) {
  const std::string b = commit_in("bbb", {{"b.txt", "published\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string blob = blob_of("published\n");
  RepoPtr store = open_store();
  EXPECT_EQ(store_objects::share(store.get()), 0u);  // the shared refs name what is shared
  // Published: a shared ref names B's commit.
  git(store_, {"update-ref", "refs/remotes/origin/feature", b});
  RepoPtr again = open_store();
  EXPECT_GE(store_objects::share(again.get()), 3u);  // the commit, its tree and its blob
  // B's copies stay until its directory's next packing, which leaves them out.
  for (const auto& id : {b, blob}) {
    EXPECT_TRUE(holds(shared(), id)) << id;
    EXPECT_TRUE(holds(place("bbb"), id)) << id;
  }
  EXPECT_EQ(store_objects::share(again.get()), 0u);
  store_objects::pack_session(store_, "bbb");
  for (const auto& id : {b, blob}) EXPECT_FALSE(holds(place("bbb"), id)) << id;
  // The user's gc keeps the shared history, and the store stays whole.
  git(store_, {"gc", "--quiet"});
  for (const auto& id : {b, blob}) EXPECT_TRUE(holds(shared(), id)) << id;
  EXPECT_TRUE(fsck_clean());
}

// A session's pack that the shared history later takes objects of is packed again without them:
// what the packing knows of a pack it left as it was holds only while the shared history's packs
// stay the same.
TEST_F(SessionObjectDirs, APackLeftAsItWasIsPackedAgainOnceTheSharedHistoryTookPartOfIt) {
  const std::string own = commit_in("bbb", {{"own.txt", "b's own\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string published = commit_in("bbb", {{"b.txt", "published\n"}}, own, "refs/vornelith/sessions/bbb/lines/l2");
  const std::string kept = commit_in("bbb", {{"kept.txt", "b's alone\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l3");
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 0u);  // one pack, nothing shared: left as it is
  ASSERT_EQ(object_dirs::packs(place("bbb")).size(), 1u);
  git(store_, {"update-ref", "refs/remotes/origin/feature", published});
  EXPECT_GE(store_objects::share(open_store().get()), 3u);
  EXPECT_TRUE(holds(place("bbb"), published));
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_FALSE(holds(place("bbb"), published));
  EXPECT_FALSE(holds(place("bbb"), blob_of("published\n")));
  EXPECT_FALSE(holds(place("bbb"), own)) << "the shared commit's parent went with it";
  EXPECT_TRUE(holds(shared(), published));
  EXPECT_TRUE(holds(place("bbb"), kept));
  EXPECT_TRUE(holds(place("bbb"), blob_of("b's alone\n")));
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_TRUE(fsck_clean());
}

// A directory a packing found nothing to do in is not listed again while its directories stay as
// they were (settled: two seconds old); a commit of the session's (loose objects in its fan-out
// directories) or the shared history taking part of its pack has it packed again.
TEST_F(SessionObjectDirs, AnIdleSessionsDirectoryIsPackedAgainOnceItChanges) {
  const std::string first = commit_in("bbb", {{"own.txt", "b's own\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the directories' stamps settle
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 0u);
  const std::string second = commit_in("bbb", {{"two.txt", "b's second\n"}}, first, "refs/vornelith/sessions/bbb/lines/l1");
  ASSERT_FALSE(object_dirs::loose_objects(place("bbb")).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // settled again, as changed
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u) << "the session's new objects were not packed";
  EXPECT_TRUE(object_dirs::loose_objects(place("bbb")).empty());
  EXPECT_TRUE(holds(place("bbb"), second));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 0u);
  git(store_, {"update-ref", "refs/remotes/origin/feature", first});
  EXPECT_GE(store_objects::share(open_store().get()), 3u);
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u) << "what the shared history took stayed here";
  EXPECT_FALSE(holds(place("bbb"), first));
  EXPECT_TRUE(holds(place("bbb"), second));
  EXPECT_TRUE(fsck_clean());
}

// A pass over a store of many sessions, most of them idle (told apart on several threads), packs
// exactly the sessions that changed since the last one, each once.
TEST_F(SessionObjectDirs, APassAmongManyIdleSessionsPacksOnlyThoseThatChanged) {
  std::vector<std::string> sids, tips;
  for (int i = 0; i < 40; ++i) {
    sids.push_back(fmt::format("s{:02d}", i));
    tips.push_back(commit_in(sids.back(), {{"own.txt", sids.back() + "'s own\n"}}, base_,
                             "refs/vornelith/sessions/" + sids.back() + "/lines/l1"));
  }
  auto pass = [&] {
    vornelith::testing::LogCapture logs;
    EXPECT_TRUE(git_cli::run_maintenance_pass(store_, {}, "test").completed);
    std::set<std::string> packed;
    for (const auto& line : logs.lines())
      for (const auto& sid : sids)
        if (line.find("objects of session " + sid + " in") != std::string::npos) packed.insert(sid);
    return packed;
  };
  EXPECT_EQ(pass().size(), sids.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the directories' stamps settle
  EXPECT_EQ(pass(), std::set<std::string>{});
  const std::set<std::string> changed = {"s03", "s17", "s38"};
  for (const auto& sid : changed) {
    const size_t i = std::stoul(sid.substr(1));
    tips[i] = commit_in(sid, {{"later.txt", sid + " later\n"}}, tips[i], "refs/vornelith/sessions/" + sid + "/lines/l1");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(pass(), changed);
  for (size_t i = 0; i < sids.size(); ++i) {
    EXPECT_TRUE(object_dirs::loose_objects(place(sids[i])).empty()) << sids[i];
    EXPECT_TRUE(holds(place(sids[i]), tips[i])) << sids[i];
  }
  EXPECT_TRUE(fsck_clean());
}

// The shared history's commit-graph is written again only when the shared tips moved or the file
// is no longer the one written: a pass over the same tips leaves it as it was.
TEST_F(SessionObjectDirs, TheSharedCommitGraphIsWrittenAgainOnlyForNewTipsOrAFileGone) {
  store_objects::ensure_shared_view(store_);
  const stdfs::path graph = shared() / "info" / "commit-graph";
  auto inode = [&] {
    struct stat st {};
    return ::stat(graph.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto pass = [&] { EXPECT_TRUE(git_cli::run_maintenance_pass(store_, {}, "test").completed); };
  pass();
  const auto first = inode();
  ASSERT_NE(first, 0u) << "no commit-graph in the shared history";
  pass();
  EXPECT_EQ(inode(), first) << "written again for the same tips";
  const std::string published = commit_in("bbb", {{"b.txt", "published\n"}}, base_, "");
  git(store_, {"update-ref", "refs/remotes/origin/feature", published});
  pass();
  EXPECT_NE(inode(), first) << "not written for a new tip";
  std::string raw;
  for (size_t i = 0; i + 1 < published.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(published.substr(i, 2), nullptr, 16)));
  EXPECT_NE(fs::read_file(graph).find(raw), std::string::npos) << "the new tip is not in the graph";
  stdfs::remove(graph);
  pass();
  EXPECT_TRUE(stdfs::exists(graph)) << "a removed graph was not written again";
}

// A session's packing writes its new pack before it takes the store's lock: a publish's share
// meanwhile (another thread, as a foreground step beside the maintenance) goes through at once,
// and the packing then removes the loose copies, every object read after. Where the directory was
// replaced meanwhile (retired, made again), the packing removes nothing of the one it listed.
TEST_F(SessionObjectDirs, ASessionsPackingHoldsNoShareAndRemovesOnlyFromTheDirectoryItPacked) {
  const std::string own = commit_in("bbb", {{"own.txt", "b's own\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string published = commit_in("ccc", {{"c.txt", "published by c\n"}}, base_,
                                          "refs/vornelith/sessions/ccc/lines/l1");
  git(store_, {"update-ref", "refs/remotes/origin/feature", published});
  bool shared_at_once = false;
  std::future<size_t> share;
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step != "pack-session") return;
    share = std::async(std::launch::async, [&] { return store_objects::share(open_store().get()); });
    shared_at_once = share.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  ASSERT_TRUE(share.valid()) << "the packing never reached its removal";
  EXPECT_GT(share.get(), 0u);
  EXPECT_TRUE(shared_at_once) << "the share waited for the packing";
  EXPECT_TRUE(holds(shared(), published));
  EXPECT_TRUE(holds(place("bbb"), own));
  EXPECT_EQ(object_dirs::loose_objects(place("bbb")).size(), 0u);

  const std::string later = commit_in("bbb", {{"later.txt", "b's later\n"}}, own, "refs/vornelith/sessions/bbb/lines/l1");
  const stdfs::path aside = path("bbb-aside");
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step != "pack-session") return;
    stdfs::rename(place("bbb"), aside);
    stdfs::copy(aside, place("bbb"), stdfs::copy_options::recursive);
  });
  const size_t loose = object_dirs::loose_objects(place("bbb")).size();
  EXPECT_GT(loose, 0u);
  store_objects::pack_session(store_, "bbb");
  store_objects::set_step_hook(nullptr);
  EXPECT_EQ(object_dirs::loose_objects(aside).size(), loose);
  EXPECT_EQ(object_dirs::loose_objects(place("bbb")).size(), loose);
  EXPECT_TRUE(holds(place("bbb"), later));
  EXPECT_TRUE(fsck_clean());
}

// A session's packing writes a large pack (a first checkpoint's) no more than once: a pack that
// holds at least twice what the smaller ones and the loose objects do together stays as it is, the
// rest go into the new pack; once they grow to its size, all go into one. Every object stays.
TEST_F(SessionObjectDirs, ASessionsPackingLeavesAPackTwiceTheRestAsItIs) {
  std::vector<std::string> blobs;
  auto write = [&](int count) {
    auto odb = store_objects::session_odb(store_, "bbb");
    for (int i = 0; i < count; ++i) {
      const std::string text = "blob " + std::to_string(blobs.size()) + " of b\n";
      git_oid id{};
      ASSERT_EQ(git_odb_write(&id, odb.get(), text.data(), text.size(), GIT_OBJECT_BLOB), 0);
      blobs.push_back(oid_to_hex(id));
    }
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& pack : object_dirs::packs(place("bbb"))) out.insert(pack.filename().string());
    return out;
  };
  write(300);
  EXPECT_EQ(store_objects::pack_session(store_, "bbb"), 300u);
  const std::set<std::string> large = names();
  ASSERT_EQ(large.size(), 1u);
  struct Step {
    int written;
    size_t packed;     // what the packing wrote
    size_t packs;      // the directory's packs after
    bool large_stays;  // the first pack among them, as it was
  };
  // 10 beside 300: packed alone; 10 more beside 300 and 10: those two together; then 200 beside
  // 300 and 20: all of it.
  for (const Step& step : {Step{10, 10, 2, true}, Step{10, 20, 2, true}, Step{200, 520, 1, false}}) {
    SCOPED_TRACE(step.written);
    write(step.written);
    EXPECT_EQ(store_objects::pack_session(store_, "bbb"), step.packed);
    const std::set<std::string> now = names();
    EXPECT_EQ(now.size(), step.packs);
    EXPECT_EQ(now.count(*large.begin()) == 1, step.large_stays);
    EXPECT_TRUE(object_dirs::loose_objects(place("bbb")).empty());
  }
  for (const auto& id : blobs) EXPECT_TRUE(holds(place("bbb"), id)) << id;
  EXPECT_TRUE(fsck_clean());
}

TEST_F(SessionObjectDirs, AForkCopiesWhatItsCommitReachesAndNothingLaterNorWhatIsShared) {
  const std::string first = commit_in("bbb", {{"one.txt", "first\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string later = commit_in("bbb", {{"two.txt", "later\n"}}, first, "refs/vornelith/sessions/bbb/lines/l1");
  RepoPtr store = open_store();
  EXPECT_GT(store_objects::copy_to_session(store.get(), "ccc", {oid(first)}), 0u);
  EXPECT_TRUE(holds(place("ccc"), first));
  EXPECT_TRUE(holds(place("ccc"), blob_of("first\n")));
  EXPECT_FALSE(holds(place("ccc"), later));
  EXPECT_FALSE(holds(place("ccc"), blob_of("later\n")));
  // What the shared history holds is not copied: the fork reads it there.
  EXPECT_FALSE(holds(place("ccc"), base_));
  EXPECT_FALSE(holds(place("ccc"), git(store_, {"rev-parse", base_ + ":README.md"}).substr(0, 40)));
}

TEST_F(SessionObjectDirs, AForgottenSessionsDirectoryGoesOnlyOnceWhatASharedRefNamesIsShared) {
  const std::string b = commit_in("bbb", {{"b.txt", "merged\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string kept = commit_in("bbb", {{"c.txt", "stashed by the user\n"}}, b, "refs/vornelith/sessions/bbb/lines/l1");
  // The user merged B's line into main in the checkout (main names B's commit), and keeps a ref
  // of their own to its later commit, which the user's gc then left out of the store's own pack:
  // B's directory held it.
  git(store_, {"update-ref", "refs/heads/main", b});
  git(store_, {"update-ref", "refs/users-own/keep", kept});
  git(store_, {"gc", "--quiet"});
  git(store_, {"update-ref", "-d", "refs/vornelith/sessions/bbb/lines/l1"});
  RepoPtr store = open_store();
  store_objects::forget_session(store.get(), "bbb");
  EXPECT_EQ(fs::read_file(store_ / "objects/info/alternates").find("bbb"), std::string::npos);
  EXPECT_TRUE(holds(shared(), b));
  EXPECT_EQ(git(store_, {"cat-file", "-p", "main:b.txt"}), "merged");
  // What the directory held is the store's own now, the user's ref whole after their next gc.
  git(store_, {"gc", "--quiet", "--prune=now"});
  EXPECT_EQ(git(store_, {"cat-file", "-p", "refs/users-own/keep:c.txt"}), "stashed by the user");
  EXPECT_TRUE(fsck_clean());
  // Kept aside, out of the store's reach, until git's prune expiry has passed.
  EXPECT_TRUE(stdfs::exists(place("bbb") / "vornelith-forgotten"));
  EXPECT_EQ(store_objects::remove_expired(store_), 0u);
  EXPECT_TRUE(stdfs::exists(place("bbb")));
  git(store_, {"config", "gc.pruneExpire", "now"});
  EXPECT_EQ(store_objects::remove_expired(store_), 1u);
  EXPECT_FALSE(stdfs::exists(place("bbb")));
  EXPECT_TRUE(fsck_clean());
}

// Each step that moves objects, held while the user's gc runs beside it (every kind of it, one
// after another): nothing is lost, and each session's and the shared history's objects read.
// The maintenance's repack of the store's own objects reads every session's directory through one
// alternate standing for them all, made under the store's lock and read under its repack lock: the
// git it runs names the shared history, the program's directory and the view, and the view links
// every session's packs and loose objects. The store's own objects keep what only they hold (the user's commit) and lose
// what a session's directory holds too; nothing a ref names goes, and the view goes after.
TEST_F(SessionObjectDirs, TheMaintenancesRepackReadsTheSessionsThroughOneViewUnderTheRepackLock) {
  store_objects::ensure_shared_view(store_);
  const std::string packed = commit_in("aaa", {{"a.txt", "a's packed\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  ASSERT_GT(store_objects::pack_session(store_, "aaa"), 0u);
  // Written after the maintenance packed the sessions, as a checkpoint beside it: loose.
  std::string loose;
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step == "maintenance" && loose.empty())
      loose = commit_in("bbb", {{"b.txt", "b's loose\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  });
  // The user's own commit in the store's own objects, and a copy there of a blob of a session's.
  const auto fed = [&](const std::vector<std::string>& args, const std::string& input) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_data = input;
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
    return r.out.substr(0, 40);
  };
  const std::string blob = fed({"hash-object", "-w", "--stdin"}, "the user's\n");
  const std::string tree = fed({"mktree"}, "100644 blob " + blob + "\tmine.txt\n");
  const std::string users = git(store_, {"commit-tree", tree, "-p", base_, "-m", "mine"}).substr(0, 40);
  git(store_, {"update-ref", "refs/heads/mine", users});
  git(store_, {"repack", "-q"});
  const std::string twice = fed({"hash-object", "-w", "--stdin"}, "a's packed\n");
  ASSERT_EQ(git_cli::needs_maintenance(store_), "missing commit-graph");
  // The real git, saying for its repack what it was given to read, what the view held and which
  // of the store's locks were held.
  const stdfs::path view = store_refs::session_objects_home(store_) / ".repack-view";
  const stdfs::path seen = path("repack.seen");
  git_cli::Options o;
  o.program = testing::write_script(
      path("git"), "for a; do if [ \"$a\" = repack ]; then\n"
                   "  { echo \"objects=$GIT_OBJECT_DIRECTORY\"; echo \"alternates=$GIT_ALTERNATE_OBJECT_DIRECTORIES\"\n"
                   "    echo \"links=$(find '" + view.string() + "' ! -type d | wc -l)\"\n"
                   "    flock -n '" + (store_ / "vornelith-objects.lock").string() + "' true && echo lock=free || echo lock=held\n"
                   "    flock -n -s '" + (store_ / "vornelith-objects.repack").string() +
                   "' true && echo repack=free || echo repack=held\n"
                   "  } > '" + seen.string() + "'; fi; done\n"
                   "exec git \"$@\"\n");
  vornelith::testing::LogCapture logs;
  git_cli::run_maintenance_if_needed(store_, o);
  store_objects::set_step_hook(nullptr);
  ASSERT_FALSE(loose.empty());
  EXPECT_TRUE(logs.contains("completed in")) << testing::read_text(seen);
  EXPECT_FALSE(logs.contains("step failures"));
  const std::string ran = testing::read_text(seen);
  EXPECT_NE(ran.find("objects=" + store_refs::local_objects_view(store_).string() + "\n"), std::string::npos) << ran;
  // The shared history, the program's directory where the store has one, the view.
  const stdfs::path mine = store_refs::program_objects_place(store_);
  EXPECT_NE(ran.find("alternates=" + shared().string() + ":" +
                     (stdfs::exists(mine) ? mine.string() + ":" : std::string()) + view.string() + "\n"),
            std::string::npos)
      << ran;
  // a's pack (its index and pack, a reverse index where one was written) and b's loose objects:
  // blob, tree, commit.
  EXPECT_NE(ran.find("lock=free"), std::string::npos) << ran;
  EXPECT_NE(ran.find("repack=held"), std::string::npos) << ran;
  const auto links = std::stoul(ran.substr(ran.find("links=") + 6));
  EXPECT_GE(links, 2u + 3u) << ran;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(view))) << "the view outlived the repack";

  EXPECT_TRUE(fsck_clean());
  for (const auto& id : {packed, loose, users, base_}) EXPECT_EQ(git(store_, {"cat-file", "-t", id}), "commit") << id;
  const stdfs::path own = store_refs::local_objects_view(store_);
  EXPECT_TRUE(holds(own, users));
  EXPECT_TRUE(holds(own, blob));
  EXPECT_FALSE(holds(own, packed));
  EXPECT_FALSE(holds(own, loose));
  EXPECT_FALSE(holds(own, twice)) << "the store's own copy of what a session holds stayed";
  EXPECT_TRUE(holds(place("aaa"), twice));
  EXPECT_TRUE(holds(place("bbb"), loose));
}

// What a session's agent wrote into its directory in place of objects (a link to a file of the
// user's under a loose object's name, a pack whose file is a link) is not given to the
// maintenance's repack, which completes.
TEST_F(SessionObjectDirs, TheRepacksViewTakesNoLinkASessionPlanted) {
  store_objects::ensure_shared_view(store_);
  const std::string a = commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  const stdfs::path secret = path("secret.txt");
  fs::atomic_write(secret, "the user's secret\n");
  const stdfs::path dir = place("aaa");
  stdfs::create_directories(dir / "ab");
  stdfs::create_symlink(secret, dir / "ab" / std::string(38, 'd'));
  stdfs::create_directories(dir / "pack");
  stdfs::create_symlink(secret, dir / "pack" / ("pack-" + std::string(40, 'e') + ".pack"));
  fs::atomic_write(dir / "pack" / ("pack-" + std::string(40, 'e') + ".idx"), "not an index");
  const stdfs::path view = store_refs::session_objects_home(store_) / ".repack-view";
  const stdfs::path seen = path("repack.seen");
  git_cli::Options o;
  o.program = testing::write_script(
      path("git"), "for a; do if [ \"$a\" = repack ]; then\n"
                   "  find '" + view.string() + "' ! -type d ! -type f | wc -l > '" + seen.string() + "'\n"
                   "fi; done\n"
                   "exec git \"$@\"\n");
  git_cli::repack_store(store_, o);
  EXPECT_EQ(testing::read_text(seen), "0\n") << "the view linked what is no plain file";
  EXPECT_EQ(git(store_, {"cat-file", "-t", a}), "commit");
}

// The program's packs are written through libgit2's indexer in chunks of a few MiB (its own writer
// hands it every few bytes, each mapped and unmapped in the pack file): byte for byte the pack and
// index libgit2's writer makes of the same objects, one object spanning several chunks, and git
// reads it whole.
TEST_F(SessionObjectDirs, APackWrittenInChunksIsTheOneLibgit2WritesItself) {
  RepoPtr repo = open_store();
  std::vector<git_oid> ids;
  std::string big(20u << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& ch : big) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  git_oid id{};
  ASSERT_EQ(git_blob_create_from_buffer(&id, repo.get(), big.data(), big.size()), 0);
  ids.push_back(id);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = "small " + std::to_string(i) + "\n" + std::string(i % 300, 'x');
    ASSERT_EQ(git_blob_create_from_buffer(&id, repo.get(), text.data(), text.size()), 0);
    ids.push_back(id);
  }
  auto packer = [&] {
    git_packbuilder* raw = nullptr;
    EXPECT_EQ(git_packbuilder_new(&raw, repo.get()), 0);
    std::unique_ptr<git_packbuilder, decltype(&git_packbuilder_free)> pb(raw, &git_packbuilder_free);
    git_packbuilder_set_threads(pb.get(), 1);
    for (const auto& one : ids) EXPECT_EQ(git_packbuilder_insert(pb.get(), &one, nullptr), 0);
    return pb;
  };
  const stdfs::path ours = path("ours"), theirs = path("theirs");
  stdfs::create_directories(ours);
  stdfs::create_directories(theirs);
  std::string name;
  ASSERT_EQ(write_pack(packer().get(), ours, &name), 0) << git2_message(-1);
  auto pb = packer();
  ASSERT_EQ(git_packbuilder_write(pb.get(), theirs.c_str(), 0, nullptr, nullptr), 0);
  ASSERT_EQ(name, std::string("pack-") + git_packbuilder_name(pb.get()));
  for (const char* ext : {".pack", ".idx"})
    EXPECT_TRUE(fs::read_file(ours / (name + ext)) == fs::read_file(theirs / (name + ext))) << ext;
  ProcessOptions o;
  o.argv = {"git", "verify-pack", (ours / (name + ".idx")).string()};
  auto r = run_process(o);
  EXPECT_TRUE(r.success()) << r.err;
}

// While that repack runs (held here inside git until let go), the steps that only add objects or
// drop a copy another directory keeps go on beside it: the history shared, a session's loose
// objects packed (the view's links keep what it read, so the run does not miss them), a fork's
// copy. A deleted session's hand-over, which moves its objects into the store's own, waits for the
// run's end: the run reads them as held elsewhere and would drop the store's copy. Nothing a ref
// names is lost.
TEST_F(SessionObjectDirs, StepsThatAddObjectsGoOnBesideTheRepackAndAHandOverWaitsForIt) {
  store_objects::ensure_shared_view(store_);
  const std::string a = commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  const std::string b = commit_in("bbb", {{"b.txt", "b's loose\n"}}, base_, "refs/vornelith/sessions/bbb/lines/l1");
  const std::string c = commit_in("ccc", {{"c.txt", "c's, handed over\n"}}, base_, "refs/vornelith/sessions/ccc/lines/l1");
  ASSERT_GT(store_objects::pack_session(store_, "aaa"), 0u);
  // The user's branch names c's commit: its hand-over keeps it in the store's own objects.
  git(store_, {"update-ref", "refs/heads/keeps-c", c});
  const stdfs::path began = path("repack.began"), go = path("repack.go"), ended = path("repack.ended"),
                    runs = path("repack.runs");
  git_cli::Options o;
  o.program = testing::write_script(
      path("git"), "for a; do if [ \"$a\" = repack ]; then\n"
                   "  : > '" + began.string() + "'; echo run >> '" + runs.string() + "'\n"
                   "  i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                   "  git \"$@\"; rc=$?; : > '" + ended.string() + "'; exit $rc\n"
                   "fi; done\n"
                   "exec git \"$@\"\n");
  std::promise<std::string> repacked;
  std::thread repack([&] {
    try {
      git_cli::repack_store(store_, o);
      repacked.set_value("");
    } catch (const std::exception& e) {
      repacked.set_value(e.what());
    }
  });
  auto let_go = [&] {
    fs::atomic_write(go, "");
    if (repack.joinable()) repack.join();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stdfs::exists(began) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!stdfs::exists(began)) {
    let_go();
    FAIL() << "the repack never began";
  }
  // Beside the running repack, each of these ends before it does.
  const std::string shared_tip = commit_in("", {{"s.txt", "the user's, shared\n"}}, base_, "refs/remotes/origin/main");
  RepoPtr store = open_store();
  store_objects::share(store.get());
  EXPECT_FALSE(stdfs::exists(ended)) << "the share waited for the repack";
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_TRUE(object_dirs::loose_objects(place("bbb")).empty());
  EXPECT_FALSE(stdfs::exists(ended)) << "the session's packing waited for the repack";
  EXPECT_GT(store_objects::copy_to_session(store.get(), "ddd", {oid(a)}), 0u);
  EXPECT_FALSE(stdfs::exists(ended)) << "the fork's copy waited for the repack";
  // A fetch's directory is left for later: its retiring refuses at once.
  const stdfs::path fetched = store_refs::session_objects_home(store_) / "fetch-quarantine";
  stdfs::create_directories(fetched / "pack");
  store_objects::name_alternate(store_, fetched);
  EXPECT_THROW(store_objects::retire_directory(store_, fetched, store_objects::BesideRepack::fails), Error);
  EXPECT_NE(fs::read_file(store_ / "objects" / "info" / "alternates").find("fetch-quarantine"), std::string::npos);
  // The hand-over waits for the repack's end.
  std::atomic<bool> forgotten{false};
  std::thread forget([&] {
    store_objects::forget_session(open_store().get(), "ccc");
    forgotten = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(forgotten.load()) << "a session's hand-over ran beside the repack";
  // Its wait holds up no step that may go on.
  commit_in("bbb", {{"b2.txt", "b's later\n"}}, b, "");
  EXPECT_GT(store_objects::pack_session(store_, "bbb"), 0u);
  EXPECT_FALSE(stdfs::exists(ended)) << "the session's packing waited behind the hand-over";
  let_go();
  forget.join();
  EXPECT_EQ(repacked.get_future().get(), "") << "the repack failed beside the steps";
  store_objects::retire_directory(store_, fetched, store_objects::BesideRepack::fails);
  EXPECT_EQ(fs::read_file(store_ / "objects" / "info" / "alternates").find("fetch-quarantine"), std::string::npos);
  // Once: what b's packing removed beside it, the run still read through the view.
  EXPECT_EQ(testing::read_text(runs), "run\n");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(store_refs::session_objects_home(store_) / ".repack-view")));
  EXPECT_TRUE(fsck_clean());
  for (const auto& id : {a, b, c, shared_tip, base_}) EXPECT_EQ(git(store_, {"cat-file", "-t", id}), "commit") << id;
  EXPECT_TRUE(holds(place("bbb"), b));
  EXPECT_TRUE(holds(place("ddd"), a));
}

// A step that waits for the repack, come while the view was made (blocked on the store's lock),
// lets the store's lock go once the run holds the repack lock, and waits for the run's end
// without it: the steps that may go on beside the run are not held up behind it.
TEST_F(SessionObjectDirs, AStepWaitingForTheRepackHoldsUpNoStepThatMayGoOn) {
  using namespace std::chrono_literals;
  std::promise<void> view_locked, run_ends;
  std::shared_future<void> ends = run_ends.get_future().share();
  std::atomic<bool> waiter_began{false}, view_made{false}, waiter_done{false}, goer_done{false};
  std::thread maintenance([&] {
    std::optional<store_objects::RepackRun> run;
    {
      store_objects::StoreLock lock(store_, "making the view", store_objects::BesideRepack::goes);
      view_locked.set_value();
      while (!waiter_began) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);  // the hand-over blocked on the store's lock meanwhile
      run.emplace(store_);
    }
    view_made = true;
    ends.wait();
  });
  view_locked.get_future().wait();
  std::thread waiter([&] {
    waiter_began = true;
    store_objects::StoreLock lock(store_, "a hand-over");
    waiter_done = true;
  });
  while (!view_made) std::this_thread::sleep_for(1ms);
  std::thread goer([&] {
    store_objects::StoreLock lock(store_, "a share", store_objects::BesideRepack::goes);
    goer_done = true;
  });
  // Held up, it would wait for as long as the run lasts: here until let go.
  for (int i = 0; i < 6000 && !goer_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(goer_done.load()) << "a step that may go on waited behind one that waits for the run";
  EXPECT_FALSE(waiter_done.load()) << "the hand-over ran beside the repack";
  run_ends.set_value();
  maintenance.join();
  waiter.join();
  goer.join();
  EXPECT_TRUE(waiter_done.load());
}

TEST_F(SessionObjectDirs, EveryStepThatMovesObjectsLosesNothingWhileTheUsersGcRuns) {
  const std::vector<std::vector<std::string>> user_gcs = {
      {"gc", "--quiet"}, {"gc", "--quiet", "--prune=now"}, {"repack", "-a", "-d", "-q"},
      {"repack", "-A", "-d", "-l", "-q"}, {"prune", "--expire=now"}};
  std::string held;
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step != held) return;
    for (const auto& args : user_gcs) git(store_, args);
  });
  struct Road {
    std::string step;
    std::function<void()> run;
  };
  int n = 0;
  auto published = [&](const std::string& sid) {
    const std::string c = commit_in(sid, {{"p" + std::to_string(n) + ".txt", "published " + std::to_string(n) + "\n"}},
                                    base_, "refs/vornelith/sessions/" + sid + "/lines/p" + std::to_string(n));
    git(store_, {"update-ref", "refs/remotes/origin/f" + std::to_string(n++), c});
    return c;
  };
  std::vector<std::string> kept;  // commits that must stay readable
  // A session's commit that a ref of the user's names, the session then forgotten.
  auto forgotten = [&](const std::string& sid) {
    const std::string c = commit_in(sid, {{sid + ".txt", sid + "'s, kept by a ref of the user's\n"}}, base_,
                                    "refs/vornelith/sessions/" + sid + "/lines/l1");
    git(store_, {"update-ref", "refs/users-own/" + sid, c});
    git(store_, {"update-ref", "-d", "refs/vornelith/sessions/" + sid + "/lines/l1"});
    store_objects::forget_session(open_store().get(), sid);
    EXPECT_TRUE(stdfs::exists(place(sid) / "vornelith-forgotten"));
    return c;
  };
  // A commit written into a directory of a fetch's, named in the alternates, a ref naming it.
  auto retired = [&](const std::string& name) {
    const stdfs::path q = store_refs::session_objects_home(store_) / (".incoming-" + name);
    stdfs::create_directories(q / "pack");
    store_objects::name_alternate(store_, q);
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string(), "commit-tree", "-p", base_, "-m", "fetched " + name,
              "4b825dc642cb6eb9a060e54bf8d69288fbee4904"};
    o.env["GIT_OBJECT_DIRECTORY"] = q.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = (store_ / "objects").string();
    const std::string c = run_process(o).out.substr(0, 40);
    git(store_, {"update-ref", "refs/users-own/" + name, c});
    store_objects::retire_directory(store_, q);
    EXPECT_EQ(fs::read_file(store_ / "objects/info/alternates").find(name), std::string::npos);
    stdfs::remove_all(q);
    return c;
  };
  const std::vector<Road> roads = {
      // A record of the store's, written before its ref: the user's gc beside it, between the two.
      {"store-write",
       [&] {
         store_objects::ensure_shared_view(store_);
         const std::string c = commit_in("", {{"record.json", "{\"n\": " + std::to_string(n++) + "}\n"}}, base_, "");
         for (const auto& args : user_gcs) git(store_, args);
         git(store_, {"update-ref", "refs/vornelith/users/dev/known/aaa", c});
         kept.push_back(c);
       }},
      {"share-copied", [&] { kept.push_back(published("aaa")); store_objects::share(open_store().get()); }},
      {"keep-out", [&] { store_objects::keep_out_shared(store_, "aaa"); }},
      {"pack-session",
       [&] {
         kept.push_back(commit_in("aaa", {{"own.txt", "a's own\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l2"));
         store_objects::pack_session(store_, "aaa");
       }},
      // Each step of a forget, another session each time: what a ref of the user's reaches is
      // handed over, kept while the directory is still named (a `-l` repack leaves out what an
      // alternate holds), before it leaves the alternates.
      {"forget-marked", [&] { kept.push_back(forgotten("fm")); }},
      {"forget-handed", [&] { kept.push_back(forgotten("fh")); }},
      {"forget-dropped", [&] { kept.push_back(forgotten("fd")); }},
      {"forget", [&] { kept.push_back(forgotten("bbb")); }},
      // A fetch's directory leaving the store, a ref naming what only it holds.
      {"retire-handed", [&] { kept.push_back(retired("rh")); }},
      {"retire-dropped", [&] { kept.push_back(retired("rd")); }},
      // The store's handles' own writes packed, one of them named by no ref yet: every one stays,
      // and none is left loose.
      {"pack-program",
       [&] {
         const stdfs::path mine = store_refs::program_objects_place(store_);
         std::vector<std::string> written;
         for (int i = 0; i < 3; ++i)
           written.push_back(commit_in("", {{"record.json", "{\"r\": " + std::to_string(n++) + "}\n"}}, base_, ""));
         git(store_, {"update-ref", "refs/vornelith/users/dev/known/bbb", written[0]});
         git(store_, {"update-ref", "refs/vornelith/users/dev/known/ccc", written[1]});
         EXPECT_GT(object_dirs::loose_objects(mine).size(), 0u);
         EXPECT_GT(store_objects::pack_program_objects(store_), 0u);
         EXPECT_EQ(object_dirs::loose_objects(mine).size(), 0u);
         for (const auto& c : written) EXPECT_TRUE(holds(mine, c)) << c;
         kept.insert(kept.end(), written.begin(), written.end());
       }},
      {"pack-shared",
       [&] {
         for (int i = 0; i < 3; ++i) {
           kept.push_back(published("aaa"));
           store_objects::share(open_store().get());
         }
         store_objects::pack_shared(store_, 1);
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.step);
    held = road.step;
    road.run();
    EXPECT_TRUE(fsck_clean());
    for (const auto& id : kept) EXPECT_EQ(git(store_, {"cat-file", "-t", id}), "commit") << id;
    // No keep of a hand-over outlives its step: the user's next gc repacks what it took.
    for (const auto& e : stdfs::directory_iterator(store_ / "objects" / "pack"))
      EXPECT_NE(e.path().extension(), ".keep") << e.path();
    // The shared history reads whole on its own, as every agent reads it.
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string(), "rev-list", "--objects", "--quiet", "--remotes", "main"};
    o.env["GIT_OBJECT_DIRECTORY"] = shared().string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
    auto r = run_process(o);
    EXPECT_TRUE(r.success()) << r.err;
  }
  store_objects::set_step_hook(nullptr);
}

// A worktree of the store is a session's only where the store holds that session's refs: one the
// user added (named as a session's could be) writes into the store's own objects and gets no
// directory named in the alternates.
TEST_F(SessionObjectDirs, AWorktreeTheUserAddedGetsNoSessionDirectory) {
  commit_in("aaa", {{"a.txt", "a\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  for (const char* name : {"aaa", "feature"})
    git(store_, {"worktree", "add", "-q", "--detach", path(name).string(), base_});
  for (const auto& [name, own] : {std::pair{"aaa", true}, std::pair{"feature", false}}) {
    SCOPED_TRACE(name);
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, path(name).c_str()), 0);
    RepoPtr repo(raw);
    const stdfs::path written = store_objects::write_dir(repo.get());
    EXPECT_EQ(written, own ? place(name) : store_ / "objects");
    EXPECT_EQ(stdfs::exists(place(name)), own);
    EXPECT_EQ(fs::read_file(store_ / "objects/info/alternates").find(std::string("/") + name) != std::string::npos, own);
  }
}

// A forget killed at each of its steps, the user's gc run before the next start: nothing a ref of
// the user's reaches is lost meanwhile, and the start finishes it (marked, out of the alternates, no
// keep left), so that its grace period runs out and the directory goes. A directory that left the
// alternates unmarked (as an earlier version's kill left one, its hand-over never made) is handed
// over and marked; one whose session came back before it left stays the session's.
TEST_F(SessionObjectDirs, AForgetKilledAtAnyStepIsFinishedAtTheNextStartLosingNothing) {
  struct Killed {};
  const std::vector<std::vector<std::string>> user_gcs = {
      {"gc", "--quiet"}, {"repack", "-a", "-d", "-q"}, {"repack", "-A", "-d", "-l", "-q"}, {"prune", "--expire=now"}};
  auto users_ref_reads = [&](const std::string& ref, const std::string& file, const std::string& text) {
    EXPECT_EQ(git(store_, {"cat-file", "-p", ref + ":" + file}), text) << ref;
  };
  std::vector<std::pair<std::string, std::string>> kept;  // (sid, its file's text)
  int n = 0;
  auto made = [&](const std::string& sid) {
    const std::string text = "kept by the user " + std::to_string(n++);
    const std::string c = commit_in(sid, {{"k.txt", text + "\n"}}, base_, "refs/vornelith/sessions/" + sid + "/lines/l1");
    git(store_, {"update-ref", "refs/users-own/" + sid, c});
    // And by a reflog alone, as a stash but the last is kept.
    const std::string only_logged = commit_in(sid, {{"l.txt", text + " logged\n"}}, c, "");
    git(store_, {"update-ref", "--create-reflog", "refs/users-log/" + sid, only_logged});
    git(store_, {"update-ref", "refs/users-log/" + sid, base_});
    git(store_, {"update-ref", "-d", "refs/vornelith/sessions/" + sid + "/lines/l1"});
    kept.emplace_back(sid, text);
  };
  auto after_restart = [&](const std::string& sid, bool sound) {
    if (sound) {
      for (const auto& args : user_gcs) git(store_, args);
      for (const auto& [s, text] : kept) users_ref_reads("refs/users-own/" + s, "k.txt", text);
    }
    store_objects::recover(store_);
    for (const auto& [s, text] : kept) users_ref_reads("refs/users-own/" + s, "k.txt", text);
    EXPECT_EQ(fs::read_file(store_ / "objects/info/alternates").find(sid), std::string::npos);
    EXPECT_TRUE(stdfs::exists(place(sid) / "vornelith-forgotten"));
    for (const auto& e : stdfs::directory_iterator(store_ / "objects" / "pack"))
      EXPECT_NE(e.path().extension(), ".keep") << e.path();
    for (const auto& args : user_gcs) git(store_, args);
    EXPECT_TRUE(fsck_clean());
  };
  for (const std::string step : {"forget-marked", "forget-handed", "forget-dropped", "forget"}) {
    SCOPED_TRACE(step);
    const std::string sid = "k" + std::to_string(n);
    made(sid);
    store_objects::set_step_hook([&](std::string_view at, const stdfs::path&) {
      if (at == step) throw Killed{};
    });
    EXPECT_THROW(store_objects::forget_session(open_store().get(), sid), Killed);
    store_objects::set_step_hook(nullptr);
    after_restart(sid, true);
  }
  {
    SCOPED_TRACE("out of the alternates, unmarked, its hand-over never made");
    made("old");
    store_objects::drop_alternate(store_, place("old"));
    EXPECT_FALSE(fsck_clean());
    after_restart("old", false);
  }
  {
    SCOPED_TRACE("its session came back before it left");
    const std::string c = commit_in("back", {{"b.txt", "back\n"}}, base_, "refs/vornelith/sessions/back/lines/l1");
    fs::atomic_write(place("back") / "vornelith-forgotten", "1\n");
    store_objects::recover(store_);
    EXPECT_FALSE(stdfs::exists(place("back") / "vornelith-forgotten"));
    EXPECT_NE(fs::read_file(store_ / "objects/info/alternates").find("back"), std::string::npos);
    EXPECT_TRUE(holds(place("back"), c));
  }
  // The grace period over: every forgotten directory goes, and the user's refs still read.
  EXPECT_TRUE(store_objects::has_expired(store_) == false);
  git(store_, {"config", "gc.pruneExpire", "now"});
  EXPECT_TRUE(store_objects::has_expired(store_));
  EXPECT_EQ(store_objects::remove_expired(store_), kept.size());
  EXPECT_FALSE(store_objects::has_expired(store_));
  for (const auto& [sid, text] : kept) {
    EXPECT_FALSE(stdfs::exists(place(sid))) << sid;
    users_ref_reads("refs/users-own/" + sid, "k.txt", text);
  }
  EXPECT_TRUE(stdfs::exists(place("back")));
  EXPECT_TRUE(fsck_clean());
}

// What a session's refs reach lies in its own directory or the shared history, whatever the
// store's own objects hold: a commit only there (a user's repack took a fetch's objects there, or
// the user committed with their own git) is found by a look-up of the tips and copied in; a check a
// killed step left recorded is made at the next start, one of a step still running is not.
TEST_F(SessionObjectDirs, WhatASessionsRefsReachIsCopiedIntoItsDirectoryFromTheStoresOwn) {
  commit_in("ccc", {{"c.txt", "in its own directory\n"}}, base_, "refs/vornelith/sessions/ccc/lines/l1");
  commit_in("ddd", {{"d.txt", "d's\n"}}, base_, "refs/vornelith/sessions/ddd/lines/l1");
  RepoPtr store = open_store();
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
  // Only in the store's own objects: a commit with a tree and a blob of its own.
  fs::atomic_write(path("loose.txt"), "only in the store's own\n");
  const std::string blob = git(store_, {"hash-object", "-w", path("loose.txt").string()}).substr(0, 40);
  ProcessOptions mk;
  mk.argv = {"git", "--git-dir", store_.string(), "mktree"};
  mk.stdin_data = "100644 blob " + blob + "\tloose.txt\n";
  const std::string tree = run_process(mk).out.substr(0, 40);
  const std::string c = git(store_, {"commit-tree", "-p", base_, "-m", "theirs", tree}).substr(0, 40);
  git(store_, {"update-ref", "refs/vornelith/wip/ccc/w1", c});
  auto reads_alone = [&](const std::string& sid) {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", store_.string(), "rev-list", "--objects", "--quiet",
              "--glob=refs/vornelith/sessions/" + sid, "--glob=refs/vornelith/wip/" + sid};
    o.env["GIT_OBJECT_DIRECTORY"] = place(sid).string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = shared().string();
    return run_process(o).success();
  };
  EXPECT_FALSE(reads_alone("ccc"));
  EXPECT_EQ(store_objects::sessions_to_complete(store.get()), std::vector<std::string>{"ccc"});
  EXPECT_EQ(store_objects::complete_session(store.get(), "ccc"), 3u);
  EXPECT_TRUE(reads_alone("ccc"));
  EXPECT_TRUE(holds(place("ccc"), blob));
  EXPECT_FALSE(holds(place("ddd"), blob));
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
  EXPECT_EQ(store_objects::complete_session(store.get(), "ccc"), 0u);

  // Checks recorded: a dead step's (its record unlocked) is made and goes; a live one's stays.
  const std::string c2 = git(store_, {"commit-tree", "-p", base_, "-m", "theirs again", tree}).substr(0, 40);
  git(store_, {"update-ref", "refs/vornelith/sessions/ddd/lines/l2", c2});
  const stdfs::path checks = store_refs::session_objects_home(store_) / ".checks";
  stdfs::create_directories(checks);
  fs::atomic_write(checks / "dead", "ddd\n");
  {
    store_objects::SessionCheck live(store_, {"ddd"});
    EXPECT_EQ(store_objects::finish_session_checks(store.get()), 1u);
    EXPECT_TRUE(reads_alone("ddd"));
    EXPECT_FALSE(stdfs::exists(checks / "dead"));
    EXPECT_FALSE(stdfs::is_empty(checks)) << "the live step's record went";
  }
  EXPECT_FALSE(stdfs::exists(checks));
}

// The start's check walks each session's commits down to the shared history: a session whose
// tips lie in its directory but whose older commit names a blob only the store's own objects hold
// (a step of before skipped its write there) is found and completed; a whole one is not.
TEST_F(SessionObjectDirs, TheStartsCheckFindsASessionNotWholeBelowItsTips) {
  commit_in("ddd", {{"d.txt", "d's\n"}}, base_, "refs/vornelith/sessions/ddd/lines/l1");
  store_objects::ensure_shared_view(store_);
  fs::atomic_write(path("theirs.txt"), "only in the store's own\n");
  const std::string blob = git(store_, {"hash-object", "-w", path("theirs.txt").string()}).substr(0, 40);
  // A tree and commit in ccc's directory, naming that blob.
  auto in_ccc = [&](const std::vector<std::string>& args, const std::string& input) {
    return git_into_session("ccc", args, input);
  };
  const std::string base_tree = git(store_, {"rev-parse", base_ + "^{tree}"}).substr(0, 40);
  const std::string tree = in_ccc({"mktree"}, git(store_, {"ls-tree", base_tree}) + "\n100644 blob " + blob + "\ttheirs.txt\n");
  const std::string older = in_ccc({"commit-tree", "-p", base_, "-m", "older", tree}, "");
  git(store_, {"update-ref", "refs/vornelith/sessions/ccc/lines/l1", older});
  // Newer work on top, whole itself.
  const std::string tip = commit_in("ccc", {{"new.txt", "ccc's newer\n"}}, older, "refs/vornelith/sessions/ccc/lines/l1");
  EXPECT_TRUE(holds(place("ccc"), tip));
  EXPECT_FALSE(holds(place("ccc"), blob));
  RepoPtr store = open_store();
  EXPECT_EQ(store_objects::sessions_to_complete(store.get()), std::vector<std::string>{"ccc"});
  EXPECT_GT(store_objects::complete_session(store.get(), "ccc"), 0u);
  EXPECT_TRUE(holds(place("ccc"), blob));
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
}

// A walk that found a session whole records its tips in the session's directory, and the next
// stops at them as at the shared history: new work above them is still walked (an object of it
// only in the store's own is found), what lies below is not read again.
TEST_F(SessionObjectDirs, TheStartsCheckStopsAtTheTipsItFoundWholeBefore) {
  const std::string first = commit_in("ccc", {{"c.txt", "ccc's\n"}}, base_, "refs/vornelith/sessions/ccc/lines/l1");
  store_objects::ensure_shared_view(store_);
  RepoPtr store = open_store();
  const stdfs::path record = place("ccc") / "vornelith-whole";
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
  EXPECT_EQ(fs::read_file(record), first + "\n");
  // On top of it, a commit whose blob only the store's own objects hold.
  fs::atomic_write(path("theirs.txt"), "only in the store's own\n");
  const std::string blob = git(store_, {"hash-object", "-w", path("theirs.txt").string()}).substr(0, 40);
  ProcessOptions mk;
  mk.argv = {"git", "--git-dir", store_.string(), "mktree"};
  const std::string first_tree = git(store_, {"rev-parse", first + "^{tree}"}).substr(0, 40);
  mk.stdin_data = git(store_, {"ls-tree", first_tree}) + "\n100644 blob " + blob + "\ttheirs.txt\n";
  const std::string tree = run_process(mk).out.substr(0, 40);
  const std::string next = git(store_, {"commit-tree", "-p", first, "-m", "theirs", tree}).substr(0, 40);
  git(store_, {"update-ref", "refs/vornelith/sessions/ccc/lines/l1", next});
  EXPECT_EQ(store_objects::sessions_to_complete(store.get()), std::vector<std::string>{"ccc"});
  EXPECT_EQ(fs::read_file(record), first + "\n") << "a session not whole recorded";
  EXPECT_GT(store_objects::complete_session(store.get(), "ccc"), 0u);
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
  EXPECT_EQ(fs::read_file(record), next + "\n");
  // Below a recorded tip nothing is read: a commit of eee's own directory naming a blob only the
  // store's own objects hold goes unseen once it is recorded (what no step of the program leaves).
  const std::string lost = commit_in("eee", {{"e.txt", "eee's\n"}}, base_, "refs/vornelith/sessions/eee/lines/l1");
  auto in_eee = [&](const std::vector<std::string>& args, const std::string& input) {
    return git_into_session("eee", args, input);
  };
  const std::string lost_tree = git(store_, {"rev-parse", lost + "^{tree}"}).substr(0, 40);
  const std::string holed =
      in_eee({"commit-tree", "-p", lost, "-m", "holed", in_eee({"mktree"}, git(store_, {"ls-tree", lost_tree}) + "\n100644 blob " + blob + "\ttheirs.txt\n")}, "");
  git(store_, {"update-ref", "refs/vornelith/sessions/eee/lines/l1", holed});
  EXPECT_TRUE(holds(place("eee"), holed));
  EXPECT_EQ(store_objects::sessions_to_complete(store.get()), std::vector<std::string>{"eee"});
  fs::atomic_write(place("eee") / "vornelith-whole", "not an id\n" + holed + "\n");
  EXPECT_TRUE(store_objects::sessions_to_complete(store.get()).empty());
}

// A session's objects kept from what its agent's git wrote land in its own directory even where
// the store's own objects hold a copy: the keep removes the agent's, and the user's gc may drop
// that copy.
TEST_F(SessionObjectDirs, TheKeepWritesWhatOnlyTheStoresOwnObjectsHoldIntoTheSessionsDirectory) {
  commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  fs::atomic_write(path("same.txt"), "the agent's and the user's\n");
  const std::string blob = git(store_, {"hash-object", "-w", path("same.txt").string()}).substr(0, 40);
  const stdfs::path agents = store_refs::agent_objects_place(store_, "aaa");
  session_objects::make_agent_place(store_, "aaa");
  ProcessOptions o;
  o.argv = {"git", "--git-dir", store_.string(), "hash-object", "-w", path("same.txt").string()};
  o.env["GIT_OBJECT_DIRECTORY"] = agents.string();
  ASSERT_TRUE(run_process(o).success());
  ASSERT_TRUE(holds(agents, blob));
  EXPECT_EQ(session_objects::keep_into(agents, store_).objects, 1u);
  EXPECT_FALSE(holds(agents, blob));
  EXPECT_TRUE(holds(place("aaa"), blob));
}

// The maintenance's repack loosens what no ref reaches into the store's own objects through the
// view's links: after the user's `git gc --prune=now` removed every fan-out directory there, and
// a stash dropped after it, it completes and the stash's commit is loose in the store's own.
TEST_F(SessionObjectDirs, TheRepackLoosensIntoAStoreWhoseFanOutDirectoriesAreGone) {
  commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  store_objects::ensure_shared_view(store_);
  fs::atomic_write(path("stashed.txt"), "a stash of the user's\n");
  const std::string blob = git(store_, {"hash-object", "-w", path("stashed.txt").string()}).substr(0, 40);
  ProcessOptions mk;
  mk.argv = {"git", "--git-dir", store_.string(), "mktree"};
  mk.stdin_data = "100644 blob " + blob + "\tstashed.txt\n";
  const std::string tree = run_process(mk).out.substr(0, 40);
  const std::string stash = git(store_, {"commit-tree", "-p", base_, "-m", "stash", tree}).substr(0, 40);
  git(store_, {"update-ref", "refs/stash", stash});
  git(store_, {"gc", "--quiet", "--prune=now"});
  git(store_, {"update-ref", "-d", "refs/stash"});
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(store_ / "objects", ec))
    if (e.path().filename().string().size() == 2) stdfs::remove(e.path(), ec);  // empty ones, as prune leaves none
  ASSERT_TRUE(stdfs::exists(store_ / "objects" / "pack"));
  ASSERT_FALSE(stdfs::exists(store_ / "objects" / stash.substr(0, 2)));
  EXPECT_NO_THROW(git_cli::repack_store(store_));
  EXPECT_TRUE(holds(store_refs::local_objects_view(store_), stash)) << "the dropped stash was not loosened";
  EXPECT_TRUE(holds(store_refs::local_objects_view(store_), blob));
  EXPECT_TRUE(fsck_clean());
}

// The repack of the store's own objects runs only where it has some: in a store whose every
// object lies in the shared history and the sessions' directories it has nothing to write, and a
// git run there walks every session's history for nothing (with no git program it would fail).
TEST_F(SessionObjectDirs, TheRepackRunsOnlyWhereTheStoreHoldsObjectsOfItsOwn) {
  git_cli::Options no_git;
  no_git.program = stdfs::path();
  EXPECT_THROW(git_cli::repack_store(store_, no_git), git_cli::GitCliError) << "a store with a pack of its own";
  const stdfs::path loose = path("loose.git");
  git(dir_.path(), {"init", "-q", "--bare", loose.string()});
  fs::atomic_write(path("one.txt"), "one\n");
  const std::string id = git(loose, {"hash-object", "-w", path("one.txt").string()}).substr(0, 40);
  EXPECT_THROW(git_cli::repack_store(loose, no_git), git_cli::GitCliError) << "a store with a loose object";
  stdfs::remove_all(loose / "objects" / id.substr(0, 2));
  EXPECT_NO_THROW(git_cli::repack_store(loose, no_git)) << "a store with no object of its own";
}

// What sessions write while the maintenance's repack runs (its view made): a new session's first
// commit, an existing session's checkpoint, a fork's pack; each ref to them written before the
// repack's git reads the refs. They are linked into the view as written: the repack completes at
// its first attempt, and nothing is lost.
TEST_F(SessionObjectDirs, WhatSessionsWriteBesideARunningRepackIsLinkedIntoItsView) {
  const std::string a1 = commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  store_objects::ensure_shared_view(store_);
  std::vector<std::string> written;
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step != "repack" || !written.empty()) return;
    written.push_back(commit_in("bbb", {{"b.txt", "a new session's first\n"}}, base_,
                                "refs/vornelith/sessions/bbb/lines/l1"));
    written.push_back(commit_in("aaa", {{"a.txt", "a's checkpoint\n"}}, a1, "refs/vornelith/sessions/aaa/lines/l1"));
    RepoPtr store = open_store();
    store_objects::copy_to_session(store.get(), "fff", {oid(written.back())});
    git(store_, {"update-ref", "refs/vornelith/sessions/fff/lines/l1", written.back()});
  });
  const stdfs::path runs = path("repack.runs");
  git_cli::Options o;
  o.program = testing::write_script(path("git"), "for a; do [ \"$a\" = repack ] && echo run >> '" + runs.string() +
                                                     "'; done\nexec git \"$@\"\n");
  EXPECT_NO_THROW(git_cli::repack_store(store_, o));
  store_objects::set_step_hook(nullptr);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(testing::read_text(runs), "run\n") << "the repack was tried again";
  EXPECT_TRUE(holds(place("bbb"), written[0]));
  EXPECT_TRUE(holds(place("fff"), written[1]));
  EXPECT_TRUE(fsck_clean());
}

// The store's one lock: each step that moves or removes objects of the program's directories,
// held midway, keeps every other such step from its own part until it is let go, in this process
// (another thread) as in any other.
TEST_F(SessionObjectDirs, TheProgramsObjectStepsNeverRunAgainstEachOther) {
  commit_in("aaa", {{"a.txt", "a's\n"}}, base_, "refs/vornelith/sessions/aaa/lines/l1");
  store_objects::ensure_shared_view(store_);
  int n = 0;
  auto new_loose = [&](const std::string& sid) {
    commit_in(sid, {{"n" + std::to_string(n) + ".txt", std::to_string(n) + "\n"}}, base_,
              "refs/vornelith/sessions/" + sid + "/lines/n" + std::to_string(n));
    ++n;
  };
  auto publish = [&] {
    const std::string c = commit_in("aaa", {{"p" + std::to_string(n) + ".txt", "p\n"}}, base_, "");
    git(store_, {"update-ref", "refs/remotes/origin/p" + std::to_string(n++), c});
  };
  struct Step {
    std::string what;
    std::string name;               // where it is held, under the lock; none: it is only a second
    std::function<void()> prepare;  // before it
    std::function<void()> run;
  };
  std::string forgotten;
  const std::vector<Step> steps = {
      {"a share", "share-copied", publish, [&] { store_objects::share(open_store().get()); }},
      // Its pack written without the lock, its removal under it.
      {"a session's packing", "", [&] { new_loose("aaa"); }, [&] { store_objects::pack_session(store_, "aaa"); }},
      {"a forget", "forget-handed",
       [&] {
         forgotten = "f" + std::to_string(n++);
         commit_in(forgotten, {{"f.txt", "f\n"}}, base_, "refs/users-own/" + forgotten);
       },
       [&] { store_objects::forget_session(open_store().get(), forgotten); }},
      {"the shared history's packing", "pack-shared",
       [&] {
         for (int i = 0; i < 2; ++i) {
           publish();
           store_objects::share(open_store().get());
         }
       },
       [&] { store_objects::pack_shared(store_, 1); }},
      {"a copy's keeping out of the shared", "keep-out", [] {}, [&] { store_objects::keep_out_shared(store_, "aaa"); }},
      {"the removal of forgotten directories", "", [] {}, [&] { store_objects::remove_expired(store_); }},
  };
  for (const auto& first : steps) {
    for (const auto& second : steps) {
      if (&first == &second || first.name.empty()) continue;
      SCOPED_TRACE(first.what + " held, then " + second.what);
      // The first's last, so that the second's (a share) takes nothing it was to do.
      second.prepare();
      first.prepare();
      std::promise<void> reached, go;
      std::shared_future<void> let_go = go.get_future().share();
      std::atomic<bool> released{false};
      store_objects::set_step_hook([&, held = first.name](std::string_view at, const stdfs::path&) {
        if (at != held) return;
        store_objects::set_step_hook(nullptr);
        reached.set_value();
        let_go.wait();
      });
      auto held = std::async(std::launch::async, first.run);
      reached.get_future().wait();
      auto other = std::async(std::launch::async, [&] {
        second.run();
        return released.load();
      });
      // While the first holds the lock the second cannot end (it would at once without it).
      EXPECT_EQ(other.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
      released = true;
      go.set_value();
      held.get();
      EXPECT_TRUE(other.get()) << "the second ran through while the first held the lock";
    }
  }
  EXPECT_TRUE(fsck_clean());
}


// The user's `git repack -a -d -l` that begins while a forgotten session's objects are handed over
// and ends after the forget: its pack-objects reads the alternates while the session's directory is
// still among them (leaving what that holds out of its pack, as an alternate's), and the packs it
// removes are those it listed at its start. The hand-over's pack was kept from it then: what the
// user's ref names still reads once the directory has left.
TEST_F(SessionObjectDirs, AUsersRepackAcrossAForgetsHandOverRemovesNothingTheUsersRefNeeds) {
  const std::string text = "named by a ref of the user's";
  const std::string c = commit_in("kp1", {{"f.txt", text + "\n"}}, base_, "refs/vornelith/sessions/kp1/lines/l1");
  git(store_, {"update-ref", "refs/users-own/kept", c});
  git(store_, {"update-ref", "-d", "refs/vornelith/sessions/kp1/lines/l1"});
  // The user's git, whose pack-objects says when it is done and its repack then waits to be let go.
  const auto real = git_cli::git_binary();
  ASSERT_TRUE(real);
  const std::string exec_path = git(store_, {"--exec-path"});
  const stdfs::path wrapper_dir = path("exec"), packed = path("packed"), go = path("go");
  stdfs::create_directories(wrapper_dir);
  ASSERT_EQ(::mkfifo(packed.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  fs::atomic_write(wrapper_dir / "git",
                   "#!/bin/sh\nexport GIT_EXEC_PATH='" + exec_path + "'\n"
                   "if [ \"$1\" = pack-objects ]; then\n"
                   "  '" + real->string() + "' \"$@\"; rc=$?\n"
                   "  echo done > '" + packed.string() + "'; read go < '" + go.string() + "'; exit $rc\n"
                   "fi\n"
                   "exec '" + real->string() + "' \"$@\"\n",
                   0755);
  std::future<ProcessResult> repack;
  bool packed_first = false, let_go = false;
  // Lets the repack go on once its pack-objects has said it is done (it then waits on `go`).
  auto release = [&] {
    if (!packed_first || let_go) return;
    let_go = true;
    std::ofstream(go) << "go\n";
  };
  store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
    if (step == "forget-handed") {
      repack = std::async(std::launch::async, [&] {
        ProcessOptions o;
        o.argv = {real->string(), "--git-dir", store_.string(), "repack", "-a", "-d", "-l", "-q"};
        o.env["GIT_EXEC_PATH"] = wrapper_dir.string();
        return run_process(o);
      });
      // Its pack written while the directory is still named, or the repack ended first.
      fs::UniqueFd fd(::open(packed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(fd);
      while (repack.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
          packed_first = true;
          break;
        }
      }
    } else if (step == "forget") {
      release();
    }
  });
  store_objects::forget_session(open_store().get(), "kp1");
  store_objects::set_step_hook(nullptr);
  release();
  ASSERT_TRUE(repack.valid());
  const ProcessResult ran = repack.get();
  ASSERT_TRUE(ran.success()) << ran.err;
  ASSERT_TRUE(packed_first) << "the user's repack ended before its pack-objects said it was done";
  EXPECT_EQ(git(store_, {"cat-file", "-p", "refs/users-own/kept:f.txt"}), text);
  EXPECT_TRUE(fsck_clean());
}

// A forget counts every name of an object git's own gc keeps, whenever it comes: a shared ref
// made after the forget's share (a branch of the user's on the session's commit), a ref made
// after the hand-over (to it, or to a commit of the user's on it), the user's own worktree's
// detached HEAD (no reflog) and what its index stages from the session, and a ref made while a
// killed forget's directory was leaving: each names the session's objects after the next start
// and the user's gc, and after the removal at the grace period's end. One made after the directory left, by a git that read the
// alternates before, is handed over at that removal rather than lose its last copy.
TEST_F(SessionObjectDirs, AForgetKeepsWhatEveryNameGitKeepsReachesWheneverItCame) {
  struct Killed {};
  struct Case {
    std::string what;
    // Makes the name of `commit` (whose `f.txt` holds `text`) at the step `at`, the session's
    // directory being `dir`; a step named with "!" after it is where the forget is killed.
    std::string at;
    std::function<void(const std::string& commit, const stdfs::path& dir)> name;
    std::string reads;  // what reads its text afterwards (in the store, or in `mine`)
    bool before_removal = true;  // already before the removal
  };
  auto in_mine = [&](const std::vector<std::string>& args) { git(path("mine"), args); };
  const std::vector<Case> cases = {
      {"a branch of the user's made after the share", "forget-marked",
       [&](const std::string& c, const stdfs::path&) { git(store_, {"update-ref", "refs/heads/taken", c}); },
       "refs/heads/taken:f.txt"},
      {"a ref made after the hand-over", "forget-handed",
       [&](const std::string& c, const stdfs::path&) { git(store_, {"update-ref", "refs/users-own/late", c}); },
       "refs/users-own/late:f.txt"},
      {"a commit of the user's on the session's made after the hand-over", "forget-handed",
       [&](const std::string& c, const stdfs::path&) {
         const std::string tree = git(store_, {"rev-parse", c + "^{tree}"});
         git(store_, {"update-ref", "refs/users-own/on-top", git(store_, {"commit-tree", "-p", c, "-m", "mine", tree})});
       },
       "refs/users-own/on-top~1:f.txt"},
      {"a ref made after it left, by a git that read it before", "forget",
       [&](const std::string& c, const stdfs::path& dir) {
         ProcessOptions o;
         o.argv = {"git", "--git-dir", store_.string(), "update-ref", "refs/users-own/after", c};
         o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = dir.string();
         ASSERT_TRUE(run_process(o).success());
       },
       "refs/users-own/after:f.txt", false},
      {"a ref made while a killed forget's directory was leaving", "forget-handed,forget-dropped!",
       [&](const std::string& c, const stdfs::path&) { git(store_, {"update-ref", "refs/users-own/killed", c}); },
       "refs/users-own/killed:f.txt"},
      {"the detached HEAD of a worktree of the user's", "",
       [&](const std::string& c, const stdfs::path&) {
         in_mine({"checkout", "-q", "--detach", c});
         stdfs::remove(store_ / "worktrees" / "mine" / "logs" / "HEAD");
       },
       "mine:HEAD:f.txt"},
      {"what the index of a worktree of the user's stages", "",
       [&](const std::string& c, const stdfs::path&) { in_mine({"checkout", c, "--", "f.txt"}); }, "mine::f.txt"},
  };
  git(store_, {"worktree", "add", "-q", "--detach", path("mine").string(), base_});
  int n = 0;
  for (const auto& one : cases) {
    SCOPED_TRACE(one.what);
    const std::string sid = "n" + std::to_string(n++);
    const std::string text = "named by " + one.what;
    const std::string c = commit_in(sid, {{"f.txt", text + "\n"}}, base_, "refs/vornelith/sessions/" + sid + "/lines/l1");
    git(store_, {"update-ref", "-d", "refs/vornelith/sessions/" + sid + "/lines/l1"});
    std::string at = one.at, killed_at;
    if (auto comma = at.find(','); comma != std::string::npos) {
      killed_at = at.substr(comma + 1, at.size() - comma - 2);
      at = at.substr(0, comma);
    }
    if (at.empty()) one.name(c, place(sid));
    store_objects::set_step_hook([&](std::string_view step, const stdfs::path&) {
      if (step == at) one.name(c, place(sid));
      if (step == killed_at) throw Killed{};
    });
    if (killed_at.empty()) {
      store_objects::forget_session(open_store().get(), sid);
    } else {
      EXPECT_THROW(store_objects::forget_session(open_store().get(), sid), Killed);
    }
    store_objects::set_step_hook(nullptr);
    auto reads = [&] {
      if (one.reads.starts_with("mine:")) {
        EXPECT_EQ(git(path("mine"), {"cat-file", "-p", one.reads.substr(5)}), text);
      } else {
        EXPECT_EQ(git(store_, {"cat-file", "-p", one.reads}), text);
      }
    };
    store_objects::recover(store_);
    if (one.before_removal) {
      for (const auto& args : std::vector<std::vector<std::string>>{{"repack", "-A", "-d", "-l", "-q"}, {"prune", "--expire=now"}})
        git(store_, args);
      reads();
      EXPECT_TRUE(fsck_clean());
    }
    for (const auto& e : stdfs::directory_iterator(store_ / "objects" / "pack"))
      EXPECT_NE(e.path().extension(), ".keep") << e.path();
    git(store_, {"config", "gc.pruneExpire", "now"});
    EXPECT_EQ(store_objects::remove_expired(store_), 1u);
    git(store_, {"config", "--unset", "gc.pruneExpire"});
    EXPECT_FALSE(stdfs::exists(place(sid)));
    git(store_, {"gc", "--quiet", "--prune=now"});
    reads();
    EXPECT_TRUE(fsck_clean());
    in_mine({"checkout", "-q", "--detach", base_});
    in_mine({"reset", "-q", "--hard", base_});
  }
}


// A forgotten session taken back (fetched again) while its directory's grace period ends: the
// removal under way ends first, and what the session writes then lands in a directory made again
// and named, never in one removed after it was named.
TEST_F(SessionObjectDirs, ASessionTakenBackWhileItsDirectoryIsRemovedKeepsWhatItWrites) {
  commit_in("bck", {{"b.txt", "before it was forgotten\n"}}, base_, "refs/vornelith/sessions/bck/lines/l1");
  git(store_, {"update-ref", "-d", "refs/vornelith/sessions/bck/lines/l1"});
  store_objects::forget_session(open_store().get(), "bck");
  git(store_, {"config", "gc.pruneExpire", "now"});
  std::promise<void> reached, go;
  std::shared_future<void> let_go = go.get_future().share();
  store_objects::set_step_hook([&](std::string_view at, const stdfs::path&) {
    if (at != "remove-expired") return;
    store_objects::set_step_hook(nullptr);
    reached.set_value();
    let_go.wait();
  });
  auto removal = std::async(std::launch::async, [&] { return store_objects::remove_expired(store_); });
  reached.get_future().wait();
  auto back = std::async(std::launch::async, [&] {
    return commit_in("bck", {{"b.txt", "fetched back\n"}}, base_, "refs/vornelith/sessions/bck/lines/l2");
  });
  back.wait_for(std::chrono::milliseconds(300));
  go.set_value();
  EXPECT_EQ(removal.get(), 1u);
  const std::string c = back.get();
  EXPECT_NE(fs::read_file(store_ / "objects/info/alternates").find("bck"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(place("bck") / "vornelith-forgotten"));
  EXPECT_TRUE(holds(place("bck"), c));
  EXPECT_EQ(git(store_, {"cat-file", "-p", "refs/vornelith/sessions/bck/lines/l2:b.txt"}), "fetched back");
  EXPECT_TRUE(fsck_clean());
}

}  // namespace
}  // namespace vornelith::environment
