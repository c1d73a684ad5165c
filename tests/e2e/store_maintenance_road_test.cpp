// Each session stays whole in its own view and the store's maintenance completes, whatever the
// user's git did and whatever killed the program. Both sandbox modes: a blob the store's own
// objects hold is checkpointed by a sandboxed session, the user repacks (`-a -d`), another
// sandboxed session and an unsandboxed one checkpoint the same content, the user's `git gc` runs:
// every session's refs read whole from its own directory and the shared history, and each
// sandboxed agent reads `HEAD:same.txt`. The maintenance after the user's `git gc --prune=now`
// and a dropped stash completes (the stash loosened into the store's own objects), and so does
// the one beside 300 sessions being created. The program killed (kill -9) while its repack's git
// runs, and while its ref step's git holds `packed-refs.lock`: at the next start no git of its
// runs is left, nor a temporary pack or a lock in the store, and the user's `git update-ref -d`
// works; a `packed-refs.lock` the user's own git holds is waited for and stays theirs. A clone
// killed midway is replaced by the next clone of its URL, which says so.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "common/fs.hpp"
#include "common/process_table.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

stdfs::path git_dir_of(const stdfs::path& store) {
  return stdfs::canonical(stdfs::is_directory(store / ".git") ? store / ".git" : store);
}

// Whether the session's refs read whole from its own directory and the shared history alone, as
// its sandbox reads them.
std::string reads_alone(const Device& device, const stdfs::path& store, const std::string& sid) {
  const stdfs::path git_dir = git_dir_of(store);
  ProcessOptions o;
  o.argv = {"git", "rev-list", "--objects", "--quiet", "--glob=refs/vornelith/sessions/" + sid,
            "--glob=refs/vornelith/wip/" + sid};
  o.cwd = store;
  o.env = device.env();
  o.env["GIT_OBJECT_DIRECTORY"] = store_refs::session_objects_place(git_dir, sid).string();
  o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = store_refs::shared_objects_view(git_dir).string();
  auto r = run_process(o);
  return r.success() ? "" : r.err.empty() ? "git failed" : r.err;
}

// `count` files f0, f1... of `size` random bytes in `dir`, which nothing compresses.
void write_random_files(const stdfs::path& dir, int count, size_t size) {
  std::mt19937_64 random(7);
  stdfs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    fs::atomic_write(dir / ("f" + std::to_string(i)), bytes);
  }
}

// A session's checkpoint of what its worktree holds now; its id, "" when none came.
std::string checkpoint(Remote& remote, const Session& s, const std::string& title) {
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", title}, {"description", "work"}});
  std::string id;
  remote.wait_event([&](const Json& e) {
    if (e["event"] != "session:checkpoint_created" || e["payload"].value("sessionId", "") != s.id) return false;
    id = e["payload"].value("checkpointId", "");
    return true;
  });
  return id;
}

class StoreWholeRoad : public SandboxedProgramTest {
 protected:
  StoreWholeRoad() : SandboxedProgramTest("no sandbox to read a session's own work in") {}
};

TEST_P(StoreWholeRoad, EverySessionIsWholeInItsOwnViewThroughTheUsersRepackAndGc) {
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Project project = set_up_project(device, origin, write_agent_script(agents));
  auto& remote = device.remote();
  auto found = store_of(device);
  ASSERT_TRUE(found) << device.log();
  const stdfs::path store = *found;
  const std::string text = "the same content in every session\n";
  // The user's own copy in the store's objects, before any session holds it.
  fs::atomic_write(dir / "same.txt", text);
  const std::string blob = device.git_ok({"hash-object", "-w", (dir / "same.txt").string()}, store).substr(0, 40);

  Session a = create_session(device, project, true);
  Session b = create_session(device, project, true);
  Session c = create_session(device, project);
  ASSERT_FALSE(a.worktree.empty() || b.worktree.empty() || c.worktree.empty()) << device.log();
  fs::atomic_write(a.worktree / "same.txt", text);
  ASSERT_NE(checkpoint(remote, a, "a's"), "") << device.log();
  ASSERT_TRUE(device.git({"repack", "-a", "-d", "-q"}, store).success());
  for (const Session* s : {&b, &c}) {
    fs::atomic_write(s->worktree / "same.txt", text);
    ASSERT_NE(checkpoint(remote, *s, "the same"), "") << device.log();
  }
  ASSERT_TRUE(device.git({"gc", "--quiet"}, store).success());

  for (const Session* s : {&a, &b, &c}) {
    SCOPED_TRACE(s->id);
    EXPECT_EQ(reads_alone(device, store, short_sid_for_session_id(s->id)), "");
  }
  for (const Session* s : {&a, &b}) {
    SCOPED_TRACE(s->id);
    const std::vector<std::string> reads = {"git cat-file -e HEAD:same.txt", "git show HEAD:same.txt"};
    const stdfs::path script = agents / ("reads-" + short_sid_for_session_id(s->id) + ".sh");
    fs::atomic_write(script, commands_script(reads, "READS-DONE"), 0700);
    auto shown = run_sandboxed_agent(remote, s->id, script, s->worktree.string(), "READS-DONE");
    ASSERT_TRUE(shown) << device.log();
    for (const auto& read : reads) EXPECT_EQ(exit_code_of(*shown, read), "0") << read << "\n" << *shown;
    EXPECT_NE(shown->find("the same content in every session"), std::string::npos) << *shown;
    remote.call("pty_kill", {{"session_id", s->id}});
  }
  EXPECT_EQ(device.git_ok({"cat-file", "-t", blob}, store), "blob\n");
  EXPECT_EQ(fsck_problems(device, store), "");
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoreWholeRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

// The maintenance's roads, which no sandbox takes part in.
class StoreMaintenanceRoad : public ::testing::Test {
 protected:
  StoreMaintenanceRoad() {
    device.add_git_config(origin.rewrite());
    stdfs::create_directories(holds);
    device.set_env("VORNELITH_TEST_HOLD_OBJECT_STEPS", holds.string());
  }
  void SetUp() override {
    device.start();
    project = set_up_project(device, origin, write_agent_script(dir.path()));
    auto found = store_of(device);
    ASSERT_TRUE(found) << device.log();
    store = *found;
    git_dir = git_dir_of(store);
  }
  // The user's git where the store's guard lets ref changes through.
  ProcessResult users_git(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-c", "user.name=U", "-c", "user.email=u@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    return device.git_past_guard(all, store);
  }
  // A store wanting maintenance, as one where the user made many tags.
  void want_maintenance() const {
    const std::string head = device.git_ok({"rev-parse", "HEAD"}, store);
    stdfs::create_directories(git_dir / "refs" / "tags");
    for (int i = 0; i < 250; ++i) fs::atomic_write(git_dir / "refs" / "tags" / ("t" + std::to_string(i)), head + "\n");
  }
  // A fetch, which runs the maintenance of a store wanting it; its request id.
  uint64_t fetch() { return device.remote().send("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}}); }
  bool maintenance_completed() const {
    return std::regex_search(device.log(), std::regex("git maintenance: [^\n]* completed in "));
  }
  bool reached(const std::string& step, std::chrono::milliseconds limit = 90s) const {
    return eventually([&] { return stdfs::exists(holds / (step + ".reached")); }, limit);
  }
  // The files git and the program write a pack through before it is whole, in the store's own
  // pack directory.
  std::vector<std::string> temporary_packs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(git_dir / "objects" / "pack", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".tmp-") || name.starts_with("tmp_")) out.push_back(name);
    }
    return out;
  }
  // git's locks of the store's refs: packed-refs' (beside the file its link leads to) and each
  // ref's (the sessions' ref directories are links git follows).
  std::vector<std::string> ref_locks() const {
    std::vector<std::string> out;
    for (const auto& lock : {git_dir / "packed-refs.lock", git_dir / "vornelith-packed-refs" / "packed-refs.lock"})
      if (stdfs::exists(stdfs::symlink_status(lock))) out.push_back(lock.string());
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(git_dir / "refs", stdfs::directory_options::follow_directory_symlink, ec),
         end;
         !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lock") out.push_back(it->path().string());
    return out;
  }
  // The maintenance's passes the log tells of, ended either way.
  size_t maintenance_passes() const {
    const std::string log = device.log();
    const std::regex pass("git maintenance: [^\n]* (completed|finished) in ");
    return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), pass), std::sregex_iterator()));
  }

  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device{dir / "device"};
  const stdfs::path holds = dir / "holds";
  Project project;
  stdfs::path store, git_dir;
};

TEST_F(StoreMaintenanceRoad, TheMaintenanceCompletesAfterTheUsersGcPruneNowAndADroppedStash) {
  Session s = create_session(device, project);
  fs::atomic_write(s.worktree / "work.txt", "a session's work\n");
  ASSERT_NE(checkpoint(device.remote(), s, "work"), "") << device.log();
  ASSERT_TRUE(device.stop().has_value());
  fs::atomic_write(store / "README.md", "changed by the user, then stashed\n");
  ASSERT_TRUE(users_git({"stash", "-q"}).success());
  const std::string stash = users_git({"rev-parse", "refs/stash"}).out.substr(0, 40);
  ASSERT_TRUE(device.git({"gc", "--quiet", "--prune=now"}, store).success());
  ASSERT_TRUE(users_git({"stash", "drop", "-q"}).success());
  // No fan-out directory left in the store's own objects, as the user's prune leaves them.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(git_dir / "objects", ec))
    if (e.path().filename().string().size() == 2) stdfs::remove(e.path(), ec);
  want_maintenance();
  device.start();
  const uint64_t fetched = fetch();
  EXPECT_TRUE(device.remote().answer_by(fetched, std::chrono::steady_clock::now() + 120s)) << device.log();
  EXPECT_TRUE(eventually([&] { return maintenance_completed(); }, 120s)) << device.log();
  EXPECT_EQ(device.log().find("with step failures"), std::string::npos) << device.log();
  // The dropped stash loosened into the store's own objects, where the prune expiry holds it.
  ProcessOptions o;
  o.argv = {"git", "cat-file", "-e", stash};
  o.cwd = store;
  o.env = device.env();
  o.env["GIT_OBJECT_DIRECTORY"] = (git_dir / "objects").string();
  o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = std::nullopt;
  EXPECT_TRUE(run_process(o).success()) << "the dropped stash was lost";
  EXPECT_EQ(fsck_problems(device, store), "");
  EXPECT_EQ(reads_alone(device, store, short_sid_for_session_id(s.id)), "");
}

TEST_F(StoreMaintenanceRoad, TheMaintenanceBesideThreeHundredSessionsBeingCreatedCompletes) {
  create_session(device, project);
  ASSERT_TRUE(device.stop().has_value());
  want_maintenance();
  fs::atomic_write(holds / "hold-repack", "");
  device.start();
  const uint64_t fetched = fetch();
  ASSERT_TRUE(reached("repack")) << "the maintenance's repack never ran\n" << device.log();
  // Sessions made one after the other from another connection while the repack runs: the first
  // ones after its view was made, the rest beside its git.
  std::atomic<int> made{0};
  std::string failure;
  std::thread creating([&] {
    auto creator = device.another_remote();
    for (int i = 0; i < 300; ++i) {
      const std::string failed = creator->failure(
          "create_session",
          {{"request", {{"agent_config_id", project.agent_config_id}, {"environment_id", project.environment_id}}}});
      if (!failed.empty()) {
        failure = failed;
        return;
      }
      ++made;
    }
  });
  EXPECT_TRUE(eventually([&] { return made >= 5; }, 120s));
  stdfs::remove(holds / "hold-repack");
  creating.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(made, 300);
  EXPECT_TRUE(device.remote().answer_by(fetched, std::chrono::steady_clock::now() + 300s)) << device.log();
  EXPECT_TRUE(eventually([&] { return maintenance_completed(); }, 300s)) << device.log();
  const std::string log = device.log();
  EXPECT_EQ(log.find("with step failures"), std::string::npos) << log.substr(log.find("git maintenance"));
  // What the sessions made after its view was (while it was held, and beside its git) was linked
  // into the view as they wrote it: the first attempt went through.
  EXPECT_EQ(log.find("the repack is tried again"), std::string::npos) << log.substr(log.find("git maintenance"));
  EXPECT_EQ(fsck_problems(device, store), "");
}

// The processes working in `dir` (their working directory).
std::vector<pid_t> working_in(const stdfs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_ec;
    if (stdfs::read_symlink(e.path() / "cwd", link_ec) == dir) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string command_of(pid_t pid) {
  try {
    std::string text = fs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

bool still_there(pid_t pid, uint64_t start_time) {
  auto stat = proc::read_stat(pid);
  return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

TEST_F(StoreMaintenanceRoad, AKillDuringTheRepackLeavesNoGitOfTheProgramsNorATemporaryPack) {
  Session s = create_session(device, project);
  fs::atomic_write(s.worktree / "work.txt", "a session's work\n");
  ASSERT_NE(checkpoint(device.remote(), s, "work"), "") << device.log();
  ASSERT_TRUE(device.stop().has_value());
  // Enough for the repack's pack-objects to take a while: loose objects of random bytes, each
  // deflated again into its pack; a stash of the user's holds them, which no share copies.
  write_random_files(store / "bulk", 2000, 16 * 1024);
  ASSERT_TRUE(users_git({"stash", "-u", "-q"}).success());
  want_maintenance();
  fs::atomic_write(holds / "hold-repack", "");
  device.start();
  fetch();
  ASSERT_TRUE(reached("repack")) << device.log();
  stdfs::remove(holds / "hold-repack");
  // Killed once its pack-objects writes: what a crash at that moment leaves (a pack-objects whose
  // parent went, writing on; its temporary pack, under git repack's name for it once written).
  const stdfs::path canonical_store = stdfs::canonical(store);
  std::vector<std::pair<pid_t, uint64_t>> run;
  ASSERT_TRUE(eventually(
      [&] {
        for (pid_t p : working_in(canonical_store))
          if (command_of(p).find("pack-objects") != std::string::npos)
            if (auto stat = proc::read_stat(p)) run.emplace_back(p, stat->start_time);
        return !run.empty();
      },
      120s))
      << "the repack's pack-objects never ran\n" << device.log();
  device.kill_hard();
  device.start();
  for (const auto& entry : run) {
    const pid_t pid = entry.first;
    const auto start = entry.second;
    EXPECT_TRUE(eventually([&] { return !still_there(pid, start); }, 30s))
        << command_of(pid) << " was left running";
  }
  EXPECT_TRUE(eventually([&] { return temporary_packs().empty(); }, 60s))
      << "left: " << (temporary_packs().empty() ? "" : temporary_packs().front());
  EXPECT_EQ(fsck_problems(device, store), "");
  EXPECT_EQ(reads_alone(device, store, short_sid_for_session_id(s.id)), "");
  // The maintenance then completes.
  fetch();
  EXPECT_TRUE(eventually([&] { return maintenance_completed(); }, 300s)) << device.log();
}

TEST_F(StoreMaintenanceRoad, AKillDuringTheRefStepLeavesNoLockAndAUsersLockStaysTheirs) {
  // The program's refs packed by the user (`git pack-refs --all`): the maintenance's ref step
  // writes them back loose, through git's transaction, which the user's own hook holds at
  // "prepared" (git holding packed-refs.lock) while the hold file is there.
  Session s = create_session(device, project);
  fs::atomic_write(s.worktree / "work.txt", "a session's work\n");
  ASSERT_NE(checkpoint(device.remote(), s, "work"), "") << device.log();
  ASSERT_TRUE(users_git({"branch", "mine"}).success());
  ASSERT_TRUE(users_git({"branch", "theirs"}).success());
  ASSERT_TRUE(users_git({"pack-refs", "--all"}).success());
  const std::string own_refs = users_git({"for-each-ref", "refs/vornelith/"}).out;
  ASSERT_NE(own_refs, "");
  const stdfs::path hook = git_dir / "hooks" / "reference-transaction";
  stdfs::create_directories(hook.parent_path());
  const stdfs::path hold = holds / "hold-refs-git", reached_file = holds / "refs-git.reached";
  fs::atomic_write(hook,
                   "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\nin=$(cat)\n"
                       "case \"$in\" in *' 0000000000000000000000000000000000000000 refs/'*) ;; *) exit 0 ;; esac\n"
                       "[ -e '" + hold.string() +
                       "' ] || exit 0\n{ echo \"$in\"; tr '\\0' ' ' < /proc/$PPID/cmdline; } > '" + reached_file.string() + "'\nwhile [ -e '" + hold.string() +
                       "' ]; do sleep 0.05; done\n",
                   0755);
  ASSERT_TRUE(device.stop().has_value());
  want_maintenance();
  fs::atomic_write(hold, "");
  device.start();
  fetch();
  ASSERT_TRUE(reached("refs-git")) << "the ref step's git never reached its hook\n" << device.log();
  EXPECT_FALSE(ref_locks().empty()) << "git held no lock of its own at the hook: " << fs::read_file(reached_file);
  device.kill_hard();
  // The hook, which runs on, lets go; what the killed git held is its to remove.
  stdfs::remove(hold);
  stdfs::remove(reached_file);

  device.start();
  EXPECT_TRUE(ref_locks().empty()) << "left: " << ref_locks().front();
  EXPECT_TRUE(users_git({"update-ref", "-d", "refs/heads/mine"}).success());
  EXPECT_EQ(users_git({"for-each-ref", "refs/vornelith/"}).out, own_refs) << "the program's refs changed";

  // The user's own git holding packed-refs.lock (its deletion of a packed branch held at its
  // hook): the program's start and its ref step wait for it and leave it as it is.
  ASSERT_TRUE(device.stop().has_value());
  fs::atomic_write(hold, "");
  ProcessResult users{};
  std::thread deleting([&] { users = users_git({"update-ref", "-d", "refs/heads/theirs"}); });
  ASSERT_TRUE(eventually([&] { return stdfs::exists(reached_file); }, 60s));
  const auto locks = ref_locks();
  ASSERT_FALSE(locks.empty());
  want_maintenance();
  const size_t passes = maintenance_passes();
  device.start();
  fetch();
  EXPECT_TRUE(eventually([&] { return maintenance_passes() > passes; }, 120s)) << device.log();
  for (const auto& lock : locks) EXPECT_TRUE(stdfs::exists(lock)) << lock << ": the user's lock was removed";
  stdfs::remove(hold);
  deleting.join();
  EXPECT_TRUE(users.success()) << users.err;
  EXPECT_NE(users_git({"rev-parse", "--verify", "--quiet", "refs/heads/theirs"}).exit_code, 0);
  EXPECT_EQ(fsck_problems(device, store), "");
}

TEST_F(StoreMaintenanceRoad, AClonePartWayIsReplacedByTheNextCloneSayingSo) {
  // An origin large enough that its clone takes a while.
  const stdfs::path work = dir / "big-work";
  ASSERT_TRUE(device.git({"clone", "-q", origin.bare.string(), work.string()}, dir.path()).success());
  write_random_files(work / "bulk", 3000, 8 * 1024);
  ASSERT_TRUE(device.git({"add", "bulk"}, work).success());
  ASSERT_TRUE(device.git({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit", "-q", "-m", "bulk"}, work)
                  .success());
  ASSERT_TRUE(device.git({"push", "-q", "origin", "main"}, work).success());
  const Json args = {{"clone_url", origin.url()}, {"owner", "team"}, {"repo_name", "big"}};
  auto& remote = device.remote();
  remote.take_events("clone:progress");
  remote.send("clone_repository", args);
  ASSERT_TRUE(remote.wait_event(
      [](const Json& e) { return e["event"] == "clone:progress" && e["payload"].value("stage", "") == "downloading"; },
      120s))
      << device.log();
  device.kill_hard();
  device.start();
  auto& again = device.remote();
  Json project_json;
  ASSERT_NO_THROW(project_json = again.call("clone_repository", args, 300s)) << device.log();
  const stdfs::path target = project_json.value("path", "");
  EXPECT_NE(device.log().find("Replacing " + target.string()), std::string::npos) << device.log();
  EXPECT_TRUE(stdfs::exists(target / "bulk" / "f2999")) << "the half-made clone was adopted";
  EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, target), device.git_ok({"rev-parse", "HEAD"}, work));
}

}  // namespace
}  // namespace vornelith::testing::e2e
