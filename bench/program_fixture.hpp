#pragma once
// The started program's road for the benchmarks: build/bin/vornelith started through the
// started-program tests' harness on a project whose store lies under the store home, with other
// sandboxed sessions in it (each with a checkpoint), a sandboxed session to time and the same
// project's session without the sandbox beside it, and a checkout of the same tree where git does
// its own work. The project is made once and kept (a cache below the build directory, or
// VORNELITH_BENCH_CACHE): later runs start the program on it as a user's program starts on its
// data. Every session timed is checked to lie on the program's road (its record in the store, its
// own object directory, its steps under its agent's walls, the sandbox's mode as the program
// reports it). The project is made lived-in, as the other benchmarks' work on the same cache leaves
// it (a first checkpoint of 300,000 files in the timed session, sessions deleted for good), and a
// step that changes it until it is undone is put back at the next start when a run was cut short.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"

namespace vornelith::bench::road {

using testing::e2e::Json;
using testing::e2e::SandboxMode;
using testing::e2e::Session;

// The modes a benchmark runs in: both where this machine makes user namespaces; the other said
// (on standard error) and left out of the figures.
std::vector<SandboxMode> modes_to_run();
std::string mode_name(SandboxMode mode);

// "file <i>" and a line of 80 characters.
std::string file_content(int i);

struct ProjectSpec {
  std::string name;   // the cache's name for it
  int files = 0;      // numbered files (100 a directory) of the project's one commit
  int others = 0;     // other sandboxed sessions of the project, each with one checkpoint
};

// A whole pass of the program's maintenance over the project's stores, as the program told it.
struct MaintenancePass {
  double ms = 0;           // each store's pass, summed
  bool completed = false;  // every step of every store's pass completed
};

class StartedProject {
 public:
  // Makes the project when the cache has none (said on standard error), then starts the program
  // on it in `mode`. Fails the running test (and throws) when it cannot. With `passes_asked` the
  // program runs its maintenance's passes when asked (ask_passes) besides its own.
  StartedProject(const ProjectSpec& spec, SandboxMode mode, bool passes_asked = false);
  ~StartedProject();

  testing::e2e::Device& device() { return *device_; }
  testing::e2e::Remote& remote() { return device_->remote(); }
  testing::e2e::Agent agent() const { return device_->agent(); }
  const Session& sandboxed() const { return sandboxed_; }
  const Session& unwalled() const { return unwalled_; }
  // A checkout of the project's tree (the origin's seed) for git's own work beside ours.
  const std::filesystem::path& yardstick() const { return yardstick_; }
  const std::filesystem::path& origin() const { return origin_; }
  std::string project_id() const { return project_id_; }
  int files() const { return files_; }  // the project's numbered files
  std::filesystem::path store() const;  // its git directory

  // A new session of the project (of the timed sessions' agent config and environment), its
  // worktree made; and its removal, as the user deletes a session for good.
  Session new_session(bool sandboxed);
  void delete_session(const Session& s);
  // The project's checkout in the store, where the program fetches its base.
  std::filesystem::path checkout() const;
  // A checkpoint through the web remote, as the interface takes one; its id.
  std::string checkpoint(const Session& s, const std::string& title = "bench");
  // Whether `s` lies on the program's road (said on standard error when not): a record in the
  // store under the store home, (sandboxed) its own object directory holding objects, listed
  // sandboxed or not as asked, its steps under walls or not alike, and (sandboxed) the program's
  // sandbox in this mode.
  bool on_the_road(const Session& s, bool sandboxed);
  // Waits (ten minutes at most, said on standard error past that) until the program does nothing
  // in the background (its store's maintenance, its watchers): under a tenth of a core for a
  // second, twice in a row, with no program of its running. Before a timed step of either side,
  // so that neither pays for that work.
  void wait_until_quiet();
  // Whether the program's steps of `s` (its workspace status) run under its agent's walls.
  bool steps_walled(const Session& s);
  // "mode: sandbox namespaces; 12 sessions in the project; ..."
  std::string mode_line();

  // Asks the program (started with passes asked) for `count` whole passes of its maintenance,
  // which follow each other at once; their names, in the order they run.
  std::vector<std::string> ask_passes(int count);
  // Whether the pass asked as `name` has begun.
  bool pass_begun(const std::string& name) const;
  // Whether the pass asked as `name` has ended.
  bool pass_ended(const std::string& name) const;
  // The passes asked that have not begun taken back, the end of those that have awaited (ten
  // minutes at most each, bench::fail past that); those that ran.
  std::vector<MaintenancePass> end_passes(const std::vector<std::string>& asked);
  // One pass asked and awaited.
  MaintenancePass pass();

  // The tool server's token of `s` as its agent gets it: an agent started in a sandboxed terminal
  // of the session prints it and stays, as an agent does while it calls the tools.
  std::string session_token(const Session& s);

  // A step that leaves the cached project changed until it is undone (a first checkpoint's
  // 300,000 new files): the timed session and the checkout each back on its base (`git reset
  // --mixed`) with `generated` (a directory below both) removed, by put_back() or, when a run was
  // cut short before it, as the program next starts on the cache (said on standard error).
  void changed_until_put_back(const std::string& session_base, const std::string& checkout_base,
                              const std::string& generated);
  void put_back();
  // Fails the benchmark (bench::fail) unless the timed session's worktree tracks as many files as
  // the checkout, but for a few of its own: a timed step beside git's on another tree would say
  // nothing.
  void check_same_tree(const Session& s);

 private:
  void make(const ProjectSpec& spec);
  // The cache as the other benchmarks' work leaves it, made once with the project.
  void live_in(const testing::e2e::Project& project);
  void start();
  std::filesystem::path dir_;
  SandboxMode mode_;
  int files_ = 0;
  bool passes_asked_ = false;
  int passes_ = 0;  // asked so far
  std::filesystem::path origin_, yardstick_;
  std::unique_ptr<testing::e2e::Device> device_;
  std::string project_id_;
  Session sandboxed_, unwalled_;
  std::optional<testing::e2e::Project> timed_config_;  // the timed session's agent config and environment
};

// A sandboxed session's base update in the started program, timed beside git's rebase of the same
// commits: a new session with a line of 200 checkpoints (three files changed in each), the base
// moved on by 100 commits touching other files (the origin pushed, fetched by the program, its
// local main following), the same line fetched into git's checkout and checked out there.
class BaseUpdateRound {
 public:
  explicit BaseUpdateRound(StartedProject& p);
  // The session and the base's new commits, and git's side; untimed.
  void prepare();
  // The web remote's start and run of the base update, until the program reports it completed.
  void update();
  // `git rebase` of the same line onto the new base in git's checkout.
  void rebase();
  // The session on its new base and on the program's road; then deleted for good.
  void check();
  // git's checkout back on main.
  void finish();

 private:
  StartedProject& p_;
  Session s_{};
  int round_ = 0;
  std::string run_;  // bytes no earlier run wrote, so that every base commit changes its file
};

// Git in `dir` with the benchmarks' identity and nothing of the user's configuration.
ProcessResult git_at(const std::filesystem::path& dir, const std::vector<std::string>& args);
void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Appends a line to `count` of the first `files` numbered files below `dir`, spread evenly and
// moved on by `round`.
void change_files(const std::filesystem::path& dir, int files, int count, int round);

// A program benchmark's main: its tests run with --rounds=N taken into `rounds` and the load asked
// (--load, --press) beside them; 2 after the usage line for any other argument.
int run_tests(int argc, char** argv, int& rounds);

}  // namespace vornelith::bench::road
