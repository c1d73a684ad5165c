// The store loses nothing, whatever git runs beside the program. In a project whose checkout is
// the store, a sandboxed session A and an unsandboxed one B take rounds of new files and
// checkpoints, B publishes and is merged into its parent, a fork and a fetch come in between, while the user's `git gc`, `git gc
// --prune=now`, `git repack -a -d` and `git repack -A -d -l` loop in the checkout; then each step
// that moves objects (the share's copy, a forgotten session's hand-over, the program's
// maintenance and its packing of the sessions' directories) is held while the user's gc runs. After each: `git fsck --full` is clean,
// every checkpoint restores, A's agent reads the shared history; after the last gc no object
// lies both in the store's own objects and in a directory of the program's, nor in the shared
// history and a session's directory. The program's records land where the user's prune takes
// nothing, so none is lost between its write and its ref.

#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

class StoreGcRoad : public SandboxedProgramTest {
 protected:
  StoreGcRoad() : SandboxedProgramTest("no sandbox to read the shared history in") {}

  // The user's git in the checkout, looping until stopped.
  class UserGcLoop {
   public:
    UserGcLoop(const Device& device, stdfs::path store, std::vector<std::string> args)
        : thread_([this, &device, store = std::move(store), args = std::move(args)] {
            while (!stop_) {
              // A run may fail (a pack the program rewrote as it read, another gc's lock): the
              // user runs it again; what counts is what the store holds after.
              if (device.git(args, store).success()) ++runs_;
            }
          }) {}
    ~UserGcLoop() { finish(); }
    // Stops after its current run; how many runs ended well.
    int finish() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
      return runs_;
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> runs_{0};
    std::thread thread_;
  };

  // The objects the object directory `objects` holds itself, no alternate read.
  std::set<std::string> objects_in(const stdfs::path& git_dir, const stdfs::path& objects) const {
    ProcessOptions o;
    o.argv = {"git", "--git-dir", git_dir.string(), "cat-file", "--batch-all-objects", "--batch-check=%(objectname)"};
    o.env = device.env();
    o.env["GIT_OBJECT_DIRECTORY"] = objects.string();
    o.env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = "";
    auto r = run_process(o);
    std::set<std::string> out;
    for (size_t at = 0; at + 40 <= r.out.size(); at += 41) out.insert(r.out.substr(at, 40));
    return out;
  }
};

TEST_P(StoreGcRoad, NothingIsLostWhateverGitRunsBesideTheProgram) {
  const stdfs::path holds = dir / "holds";
  stdfs::create_directories(holds);
  device.set_env("VORNELITH_TEST_HOLD_OBJECT_STEPS", holds.string());
  start();
  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  Remote* live = &device.remote();
  // With the project's account a session deleted for good leaves the store.
  ASSERT_EQ(live->failure("save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "ghp_e2e"}}), "");
  const std::string account = live->call("list_forge_tokens")[0]["id"];
  Project project = set_up_project(device, origin, write_agent_script(agents), account);
  auto found = store_of(device);
  ASSERT_TRUE(found) << device.log();
  const stdfs::path store = *found;
  const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(store / ".git") ? store / ".git" : store);

  Session a = create_session(device, project, true);
  Session b = create_session(device, project);
  ASSERT_FALSE(a.worktree.empty() || b.worktree.empty());
  // Each session's checkpoints, with a file and its content that each restores.
  struct Point {
    std::string id, file, text;
  };
  std::map<std::string, std::vector<Point>> points;
  std::map<std::string, stdfs::path> worktrees = {{a.id, a.worktree}, {b.id, b.worktree}};
  auto checkpoint = [&](const std::string& sid, int round) {
    const stdfs::path wt = worktrees[sid];
    stdfs::create_directories(wt / "bulk");
    for (int i = 0; i < 60; ++i)
      fs::atomic_write(wt / "bulk" / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt"),
                       "round " + std::to_string(round) + " file " + std::to_string(i) + " of " + sid + "\n");
    const std::string file = "mark-" + std::to_string(round) + ".txt";
    const std::string text = "MARK " + std::to_string(round) + " " + sid + "\n";
    fs::atomic_write(wt / file, text);
    live->take_events("session:checkpoint_created");
    live->call("create_session_checkpoint", {{"session_id", sid}, {"title", file}, {"description", "round"}});
    std::string id;
    EXPECT_TRUE(live->wait_event([&](const Json& e) {
      if (e["event"] != "session:checkpoint_created" || e["payload"].value("sessionId", "") != sid) return false;
      id = e["payload"].value("checkpointId", "");
      return true;
    })) << device.log();
    points[sid].push_back({id, file, text});
  };
  auto run_in_a = [&](const std::string& name, const std::vector<std::string>& commands) {
    const std::string done = name + "-DONE";
    const stdfs::path script = agents / (name + ".sh");
    fs::atomic_write(script, commands_script(commands, done), 0700);
    auto shown = run_sandboxed_agent(*live, a.id, script, a.worktree.string(), done);
    live->call("pty_kill", {{"session_id", a.id}});
    return shown.value_or("");
  };
  // The last round whose mark B's merges brought into main.
  int merged_round = -1;
  // Sound after a round: fsck clean, everything each session's refs (lines, WIP captures) reach
  // is read, its first checkpoint restores, A's agent reads the shared history, B's work merged
  // into main among it.
  auto expect_whole = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // What the program moves beside it fsck may find gone as it reads it: a fetch's quarantine
    // named in the alternates, a loose object packed, a pack whose objects the shared history
    // took (as with the user's own gc beside their fsck): looked at again; a loss stays.
    std::string problems;
    for (int i = 0; i < 5; ++i) {
      problems = fsck_problems(device, store);
      if (problems.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(problems, "");
    // So may a loose object the program packed meanwhile (fsck lists them first): a lost object
    // stays missing when fsck looks again.
    ProcessResult full;
    for (int i = 0; i < 5; ++i) {
      full = device.git({"fsck", "--full", "--no-dangling", "--no-progress"}, store);
      if (full.err.find("missing") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(full.err.find("missing"), std::string::npos) << full.err;
    for (auto& [sid, list] : points) {
      if (list.empty()) continue;
      const std::string short_sid = short_sid_for_session_id(sid);
      auto reached = device.git({"rev-list", "--objects", "--quiet", "--glob=refs/vornelith/sessions/" + short_sid,
                                 "--glob=refs/vornelith/wip/" + short_sid},
                                store);
      EXPECT_TRUE(reached.success()) << sid << ": " << reached.err;
      live->call("restore_session_checkpoint", {{"session_id", sid}, {"checkpoint_id", list.front().id}});
      EXPECT_EQ(fs::read_file(worktrees[sid] / list.front().file), list.front().text) << sid;
    }
    std::vector<std::string> reads = {"git log --format=%H origin/main", "git log -1 --format=%H HEAD"};
    if (merged_round >= 0) reads.push_back("git show origin/main:mark-" + std::to_string(merged_round) + ".txt");
    const std::string shown = run_in_a("reads", reads);
    ASSERT_NE(shown, "") << device.log();
    for (const auto& c : reads) EXPECT_EQ(exit_code_of(shown, c), "0") << c << "\n" << shown;
  };

  const std::vector<std::vector<std::string>> user_gcs = {{"gc", "--quiet"},
                                                          {"gc", "--quiet", "--prune=now"},
                                                          {"repack", "-a", "-d", "-q"},
                                                          {"repack", "-A", "-d", "-l", "-q"}};
  std::string fork_id;
  for (size_t round = 0; round < user_gcs.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      UserGcLoop loop(device, store, user_gcs[round]);
      checkpoint(a.id, static_cast<int>(round));
      checkpoint(b.id, static_cast<int>(round));
      live->call("publish_session_branch", {{"session_id", b.id}, {"target_checkpoint_id", "latest"}});
      // Into its parent: the merge shares what main names now.
      Json tip;
      try {
        tip = live->call("merge_to_parent", {{"session_id", b.id}, {"base_branch", "main"}});
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << device.log();
      }
      EXPECT_TRUE(tip.is_string()) << tip.dump() << device.log();
      if (tip.is_string()) merged_round = static_cast<int>(round);
      if (round == 1) {
        const std::string at = device.git_ok({"show", "-s", "--format=%ct", points[b.id].front().id}, store);
        const Json fork = live->call("fork_session_from_recording_time",
                                      {{"session_id", b.id}, {"recording_abs_time_ms", std::stoll(at) * 1000 + 999}});
        fork_id = fork.value("id", "");
      }
      if (round == 2) live->call("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
      EXPECT_GT(loop.finish(), 0) << "the user's git never ran through beside the program";
    }
    expect_whole("after round " + std::to_string(round));
  }

  // Each step that moves objects, held while the user's gc runs: the share (a publish), a
  // forgotten session's hand-over (the fork deleted for good).
  auto held = [&](const std::string& step, const std::function<void()>& trigger) {
    SCOPED_TRACE("held at " + step);
    const stdfs::path hold = holds / ("hold-" + step), reached = holds / (step + ".reached");
    fs::atomic_write(hold, "");
    std::string failed;
    std::thread t([&] {
      try {
        trigger();
      } catch (const std::exception& e) {
        failed = e.what();
      }
    });
    const bool got = eventually([&] { return stdfs::exists(reached); }, std::chrono::seconds(90));
    EXPECT_TRUE(got) << "the program never reached " << step << "\n" << device.log();
    // A session's objects are forgotten only once its worktree, which names them, is gone.
    if (got && step == "forget")
      EXPECT_FALSE(stdfs::exists(git_dir / "worktrees" / short_sid_for_session_id(fork_id))) << device.log();
    if (got) {
      for (const auto& args : user_gcs) {
        const auto ran = device.git(args, store);
        EXPECT_TRUE(ran.success()) << args.front() << ": " << ran.err;
      }
    }
    stdfs::remove(hold);
    t.join();
    EXPECT_EQ(failed, "") << step;
    stdfs::remove(reached);
  };
  int held_round = 10;
  for (const std::string step : {"share-copied"}) {
    checkpoint(b.id, held_round++);
    held(step, [&] { live->call("publish_session_branch", {{"session_id", b.id}, {"target_checkpoint_id", "latest"}}); });
    expect_whole("held at " + step);
  }
  // A backup as the README says, made before the fork is deleted for good.
  const stdfs::path backup = dir / "backup.git";
  ASSERT_TRUE(device.git({"clone", "-q", "--mirror", "--no-local", store.string(), backup.string()}, dir.path()).success());
  if (!fork_id.empty()) {
    held("forget", [&] {
      live->call("delete_session", {{"session_id", fork_id}, {"delete_remote_branch", false}});
      live->call("permanently_delete_session", {{"session_id", fork_id}, {"delete_remote_branch", false}});
    });
    expect_whole("after the fork was deleted for good");
  } else {
    ADD_FAILURE() << "the fork was not made";
  }

  // A session whose checkpoint and publish go on beside the maintenance's repack below (what a
  // publish shares stays in the session's directory too until its next packing: the sessions
  // checked for one copy each after the maintenance are the others).
  Session c = create_session(device, project);
  ASSERT_FALSE(c.worktree.empty());
  worktrees[c.id] = c.worktree;
  // The program's maintenance at its next start (its shared history's commit-graph gone), held
  // while the user's gc runs.
  ASSERT_TRUE(device.stop().has_value());
  stdfs::remove(store_refs::shared_objects_view(git_dir) / "info" / "commit-graph");
  // A file of the user's staged in the checkout: its blob lies in the store's own objects alone,
  // which the maintenance repacks (a store holding none has no repack to run) and every gc keeps.
  fs::atomic_write(store / "users-own.txt", "the user's own, staged\n");
  const auto staged = device.git({"add", "users-own.txt"}, store);
  ASSERT_TRUE(staged.success()) << staged.err;
  // The prune expiry passed at once: the maintenance removes the forgotten directory.
  ASSERT_TRUE(device.git({"config", "gc.pruneExpire", "now"}, store).success());
  const stdfs::path forgotten = store_refs::session_objects_place(git_dir, short_sid_for_session_id(fork_id));
  fs::atomic_write(holds / "hold-maintenance", "");
  fs::atomic_write(holds / "hold-repack", "");
  start();
  live = &device.remote();
  // A fetch runs it (a store wanting maintenance): its answer comes once the hold is let go.
  const uint64_t fetch = live->send("git_fetch", {{"path", project.path.string()}, {"project_id", project.id}});
  EXPECT_TRUE(eventually([&] { return stdfs::exists(holds / "maintenance.reached"); }, std::chrono::seconds(90)))
      << "the maintenance never ran\n" << device.log();
  for (const auto& args : user_gcs) EXPECT_TRUE(device.git(args, store).success()) << args.front();
  stdfs::remove(holds / "hold-maintenance");
  // Its repack of the store's own objects reads every session's directory through one view of
  // them (links to their packs and loose objects), made under the store's lock: held in the run,
  // the user's gc runs again beside it.
  EXPECT_TRUE(eventually([&] { return stdfs::exists(holds / "repack.reached"); }, std::chrono::seconds(90)))
      << "the maintenance's repack never ran\n" << device.log();
  const stdfs::path view = store_refs::session_objects_home(git_dir) / ".repack-view";
  size_t links = 0;
  std::error_code walk_ec;
  for (stdfs::recursive_directory_iterator it(view, walk_ec), end; !walk_ec && it != end; it.increment(walk_ec))
    links += !it->is_directory();
  EXPECT_GT(links, 0u) << "no view of the sessions' objects at " << view;
  for (const auto& args : user_gcs) EXPECT_TRUE(device.git(args, store).success()) << args.front();
  // A session's checkpoint and its publish (which shares what it pushed) answer while the repack
  // runs: only a step that hands objects over to the store's own waits for its end.
  try {
    checkpoint(c.id, held_round++);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << device.log();
  }
  const uint64_t publish =
      live->send("publish_session_branch", {{"session_id", c.id}, {"target_checkpoint_id", "latest"}});
  const auto published = live->answer_by(publish, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(published.has_value()) << "the publish waited for the maintenance's repack\n" << device.log();
  if (published) EXPECT_FALSE(published->contains("error")) << published->dump();
  EXPECT_TRUE(stdfs::exists(holds / "hold-repack"));
  stdfs::remove(holds / "hold-repack");
  EXPECT_TRUE(live->answer_by(fetch, std::chrono::steady_clock::now() + std::chrono::seconds(120))) << device.log();
  EXPECT_TRUE(eventually([&] { return stdfs::exists(store_refs::shared_objects_view(git_dir) / "info" / "commit-graph"); }))
      << "the maintenance never ended\n" << device.log();
  // The view is gone after it, and every step completed.
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(device.log(), std::regex("git maintenance: [^\n]* completed in "));
  })) << device.log();
  EXPECT_EQ(device.log().find("with step failures"), std::string::npos) << device.log();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(store_refs::session_objects_home(git_dir) / ".repack-view")));
  expect_whole("after the maintenance");
  EXPECT_FALSE(stdfs::exists(forgotten)) << "the forgotten session's directory outlived the prune expiry\n"
                                         << fs::read_file(git_dir / "objects" / "info" / "alternates") << device.log();
  auto copy = device.git({"--git-dir", backup.string(), "fsck", "--full", "--no-dangling", "--no-progress"}, dir.path());
  EXPECT_TRUE(copy.success()) << copy.out << copy.err;
  EXPECT_EQ(copy.err, "") << "the backup borrows from the store";

  // One copy each after the user's next gc: the store's own objects hold nothing the program's
  // directories hold (git's gc leaves out what an alternate holds), the shared history nothing a
  // session's directory does.
  ASSERT_TRUE(device.git({"gc", "--quiet"}, store).success());
  // The store's own objects through links that bring no alternates with them (its own
  // `info/alternates` would name every other directory).
  const auto own = objects_in(git_dir, store_refs::local_objects_view(git_dir));
  const auto shared = objects_in(git_dir, store_refs::shared_objects_view(git_dir));
  EXPECT_FALSE(shared.empty());
  for (const auto& id : shared) EXPECT_FALSE(own.count(id)) << id << " lies in the shared history and the store's own";
  // What the program's store-wide work wrote (records, markers, merges) lies in its own directory.
  const auto program = objects_in(git_dir, store_refs::program_objects_place(git_dir));
  EXPECT_FALSE(program.empty());
  for (const auto& id : program) EXPECT_FALSE(own.count(id)) << id << " lies in the program's directory and the store's own";
  for (const auto& session : {a.id, b.id}) {
    const auto mine = objects_in(git_dir, store_refs::session_objects_place(git_dir, short_sid_for_session_id(session)));
    EXPECT_FALSE(mine.empty()) << session;
    for (const auto& id : mine) {
      EXPECT_FALSE(own.count(id)) << id << " of " << session << " lies in the store's own objects too";
      EXPECT_FALSE(shared.count(id)) << id << " of " << session << " lies in the shared history too";
    }
  }
  ASSERT_TRUE(device.stop().has_value());
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoreGcRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
