#pragma once
// What the benchmark programs share: stopping on a failed set-up, a scratch directory, git with a
// fixed identity, generated repositories (numbered files, fast-import streams, commits written
// through libgit2), and the timing that sets our work beside a yardstick in the same run (Google
// Benchmark's table with ratio lines after it, or paired rounds of two pieces of work).

#include <git2.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/subprocess.hpp"
#include "environment/git2.hpp"

namespace vornelith::bench {

// A set-up that failed leaves nothing worth timing: these print what failed and exit(1).
[[noreturn]] void fail(const std::string& what);
void must(bool ok, const std::string& what);
void must(const ProcessResult& r, const std::string& what);  // adds git's standard error
void must_git2(int rc, const std::string& what);             // adds libgit2's message

// A new directory "<temp dir>/<prefix>-XXXXXX".
std::filesystem::path make_temp_dir(const std::string& prefix);
void remove_tree(const std::filesystem::path& dir);  // errors ignored: the run is over

// The git program with the benchmarks' author and committer, no pager and no prompt.
struct Git {
  std::filesystem::path cwd{};  // empty: this process's own
  // Set for the set-up of a project store: its guard lets the application's own git processes
  // change its refs, and the benchmark stands in for the application there.
  bool past_store_guard = false;
  std::map<std::string, std::optional<std::string>> env{};  // on top of the above
  // None: wait for git as long as it takes. A time-out makes the wait poll, which a timed
  // yardstick would pay for, so only the benchmarks that always had one set it.
  std::optional<std::chrono::milliseconds> timeout{};
  ProcessResult operator()(const std::vector<std::string>& args, std::optional<std::string> input = {}) const;
  // `git -C dir args...`
  ProcessResult at(const std::filesystem::path& dir, std::vector<std::string> args,
                   std::optional<std::string> input = {}) const;
};

// "d<i / per_dir>/f<i>.txt"
std::string numbered_file(int i, int per_dir = 100);
// Twelve lines naming the file and the line.
std::string twelve_lines(int i);
// Writes files 0..count-1 at numbered_file(i, per_dir) below `dir`, each `content(i)`.
void write_numbered_files(const std::filesystem::path& dir, int count, int per_dir,
                          const std::function<std::string(int)>& content);
// `git init -b main` of `dir`, all its files added and committed as one commit.
void init_and_commit_all(const Git& git, const std::filesystem::path& dir, const std::string& message);
// A checkout at `dir` of `count` numbered files (100 a directory) of twelve lines in one commit,
// its index refreshed once no entry can be racily clean, then `modified` of the files, spread
// evenly, with a line appended.
void make_checkout(const Git& git, const std::filesystem::path& dir, int count, int modified);
// Waits out the index's own second, so that no entry stays racily clean, then refreshes the index
// of the checkout at `dir`: what a timed status or commit then finds is the work, not a re-hash.
void refresh_index(const Git& git, const std::filesystem::path& dir);
// `git clone --bare` of `source` to `bare`, its parent directories made.
void bare_clone(const Git& git, const std::filesystem::path& source, const std::filesystem::path& bare);
// A project's store as the application keeps it below `root`: "<root>/home/repos/acme/widget", a
// bare clone of "<root>/source", whose one commit "base" on main holds `count` numbered files
// (`per_dir` a directory) of `content(i)`.
struct ProjectStore {
  std::filesystem::path home;
  std::filesystem::path bare;
  environment::RepoPtr repo;  // the bare store, open
  git_oid main{};             // its main's tip
};
ProjectStore make_project_store(const Git& git, const std::filesystem::path& root, int count, int per_dir,
                                const std::function<std::string(int)>& content);
// Feeds a fast-import stream to the repository at `dir` (its work tree or its bare directory).
void fast_import(const Git& git, const std::filesystem::path& dir, const std::string& stream);

// One commit on `parent` (through libgit2) whose tree is the parent's with `files` (path,
// contents) set.
git_oid commit_on(git_repository* repo, const git_oid& parent,
                  const std::vector<std::pair<std::string, std::string>>& files, const std::string& message,
                  const git_signature* sig);
// A commit whose tree holds the one file, with the given parents, signed "Bench" at `when`.
git_oid commit_one_file(git_repository* repo, const std::string& file, const std::string& content,
                        const std::vector<git_oid>& parents, const std::string& message, int64_t when,
                        const std::string& email = "bench@example.com");
void set_ref(git_repository* repo, const std::string& name, const git_oid& id);
// "Bench <bench@example.com>" now.
environment::SignaturePtr signature_now();

// --- timing with Google Benchmark ---

// The usual table, and each benchmark's mean real time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // Milliseconds; 0 when the benchmark did not run.
  double ms(const std::string& name) const;

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

// One ratio line: our benchmark beside its yardstick, both named as registered.
struct Ratio {
  std::string ours{};
  std::string ours_label{};
  std::string base{};
  std::string base_label{};
  std::string target{};  // empty: none stated
  double base_times = 1;  // the yardstick's time counted this many times (e.g. two round trips)
};

// One line: both times in milliseconds and their ratio beside the target; a ratio target missed
// makes exit_code's answer non-zero.
void print_ratio(const std::string& ours_label, double ours_ms, const std::string& base_label, double base_ms,
                 const std::string& target);
// main's exit code: `code` where it is not 0, else 1 when a line printed missed its target.
int exit_code(int code);

struct BenchmarkRun {
  std::vector<std::string> default_flags{};  // before the command line's, which win
  std::function<void()> setup{};
  std::vector<Ratio> ratios{};
  // After the run: false (having said why) when the timed path did not do the real work.
  std::function<bool()> check{};
  const std::filesystem::path* scratch = nullptr;  // a directory removed after the teardown
  std::function<void()> teardown{};
};

// The whole program: Google Benchmark's arguments, the set-up, the registered benchmarks through a
// RatioReporter, the check, a line for each ratio whose pair ran, the teardown, the scratch
// directory's removal. Returns main's exit code (exit_code's).
int run_benchmarks(int argc, char** argv, const BenchmarkRun& run);

// --- paired rounds ---
// Two pieces of work timed in the same rounds, taking turns at going first, so that whatever else
// the machine does in a moment slows both alike; the medians leave out the rounds it hit hardest.

// The rounds asked with --rounds=N, else `rounds`; 0 (after the usage line) for any other argument.
int rounds_from_args(int argc, char** argv, int rounds);

// --- the machine's load ---
// A load of the benchmark's own making while it lives: `threads` threads spinning at its own
// priority, so that its figures are taken with that many of the machine's cores busy beside it,
// as a user's machine is beside a build. Said on standard output.
class BusyCores {
 public:
  explicit BusyCores(unsigned threads);
  ~BusyCores();
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// What presses a developer's machine beside the timed work, as busy cores do not: a build (g++
// -O2 of a generated C++ tree of its own, several jobs: memory, the headers' page cache, object
// files written) and the user's own `git repack -a -d -f` and `git gc` of a generated repository
// of its own (its deltas found again, its pack read and written), each looping until the end,
// at the timed work's priority or (`low`) at nice +10. They run in a process of their own in a
// session of its own, as a build and a gc started from a terminal do (the kernel shares the cores
// between sessions first). Said on standard output as it begins and ends, with the machine's load
// average.
class Press {
 public:
  Press(unsigned jobs, bool low);
  ~Press();
  Press(const Press&) = delete;
  Press& operator=(const Press&) = delete;

 private:
  std::filesystem::path dir_;
  pid_t worker_ = -1;
};

// The load asked on the command line (taken out of argv): --load=N busy threads (half of the
// machine's cores when not asked), --press or --press=low a Press beside them.
struct LoadAsked {
  unsigned threads = 0;
  enum class Pressing { none, same, low } press = Pressing::none;
};
LoadAsked load_from_args(int& argc, char** argv);
// The load asked, for as long as it lives.
class MachineLoad {
 public:
  explicit MachineLoad(const LoadAsked& asked);

 private:
  std::unique_ptr<Press> press_;  // first: its process is forked while this one has one thread
  BusyCores busy_;
};
// "load: 16 busy threads of the benchmark's own beside it (32 cores); the machine's load average
// 18.2 as it began"
std::string load_line(unsigned threads);
// The machine's load average over the last minute (/proc/loadavg); 0 when unread.
double load_average();
double milliseconds_of(const std::function<void()>& work);
double median(std::vector<double> v);
struct Medians {
  double ours = 0;
  double base = 0;
};
// One side of a pair: its work, timed; what it needs before and checks after each run, untimed.
struct Side {
  std::function<void()> work;
  std::function<void()> prepare{};
  std::function<void()> check{};
};
// The medians of `rounds` rounds; `after_round` (untimed by these) ends each round.
Medians paired_medians(const Side& ours, const Side& base, int rounds, const std::function<void()>& after_round = {});
// Prints both medians and their ratio beside the target; returns the ratio.
double compare(const char* what, const std::function<void()>& ours, const char* base_name,
               const std::function<void()>& base, int rounds, const char* target);

}  // namespace vornelith::bench
