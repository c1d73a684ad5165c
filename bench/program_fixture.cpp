#include "program_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "fixture.hpp"
#include "sandbox/namespaces.hpp"

namespace vornelith::bench::road {

namespace stdfs = std::filesystem;
namespace e2e = vornelith::testing::e2e;

namespace {

// Bumped when what a cached project holds changes: an older one is made again.
constexpr const char* kFixtureVersion = "v2";
// In the cache while a step's change is not put back (changed_until_put_back).
constexpr const char* kChangedFile = "changed.json";

stdfs::path cache_root() {
  if (const char* set = std::getenv("VORNELITH_BENCH_CACHE"); set && *set) return set;
  // <build>/bin/<benchmark> -> <build>/bench-cache
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-cache";
}

const Git kGit{};

// The program running on a cached project: stopped at exit too, so that a check failing by
// bench::fail (which exits) leaves no program behind on the cached data for the next run to meet.
e2e::Device* g_running = nullptr;
void stop_running_at_exit() {
  if (g_running) g_running->stop();
}

Json session_json(const Session& s) { return {{"id", s.id}, {"worktree", s.worktree.string()}}; }
Session session_of(const Json& j) { return {j.at("id").get<std::string>(), j.at("worktree").get<std::string>()}; }

}  // namespace

std::string mode_name(SandboxMode mode) {
  return mode == SandboxMode::namespaces ? "namespaces" : "no namespaces (Landlock alone)";
}

std::vector<SandboxMode> modes_to_run() {
  std::vector<SandboxMode> modes;
  if (sandbox::ns::user_namespaces_available())
    modes.push_back(SandboxMode::namespaces);
  else
    std::fprintf(stderr, "mode namespaces: cannot run here (this machine makes no user namespaces); not counted\n");
  modes.push_back(SandboxMode::no_namespaces);
  return modes;
}

std::string file_content(int i) { return "file " + std::to_string(i) + "\n" + std::string(80, 'x') + "\n"; }

ProcessResult git_at(const stdfs::path& dir, const std::vector<std::string>& args) {
  // Past the store's guard: in a session's worktree the benchmark stands in for the program.
  Git git{.past_store_guard = true, .env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}}};
  return git.at(dir, args);
}

void git_ok(const stdfs::path& dir, const std::vector<std::string>& args) {
  must(git_at(dir, args), "git " + args.front());
}

void change_files(const stdfs::path& dir, int files, int count, int round) {
  for (int k = 0; k < count; ++k) {
    const int i = (k * (files / count) + round) % files;
    std::ofstream(dir / numbered_file(i), std::ios::binary | std::ios::app) << "round " << round << "\n";
  }
}

StartedProject::StartedProject(const ProjectSpec& spec, SandboxMode mode, bool passes_asked)
    : mode_(mode), files_(spec.files), passes_asked_(passes_asked) {
  dir_ = cache_root() / (spec.name + "-" + std::to_string(spec.files) + "-files-" + std::to_string(spec.others) +
                         "-sessions-" + kFixtureVersion);
  origin_ = dir_ / "origin" / "app.git";
  yardstick_ = dir_ / "seed";
  if (!stdfs::exists(dir_ / "fixture.json")) make(spec);
  const Json saved = Json::parse(fs::read_file(dir_ / "fixture.json"));
  project_id_ = saved.at("project_id").get<std::string>();
  sandboxed_ = session_of(saved.at("sandboxed"));
  unwalled_ = session_of(saved.at("unwalled"));
  start();
  if (stdfs::exists(dir_ / kChangedFile)) {
    std::fprintf(stderr, "A run cut short left the cached project changed; putting it back ...\n");
    put_back();
  }
}

void StartedProject::changed_until_put_back(const std::string& session_base, const std::string& checkout_base,
                                            const std::string& generated) {
  fs::atomic_write(dir_ / kChangedFile,
                   Json{{"session_base", session_base}, {"checkout_base", checkout_base}, {"generated", generated}}
                           .dump() +
                       "\n");
}

void StartedProject::put_back() {
  const Json changed = Json::parse(fs::read_file(dir_ / kChangedFile));
  const std::string generated = changed.at("generated").get<std::string>();
  if (generated.empty() || generated.find("..") != std::string::npos || generated.front() == '/')
    throw std::runtime_error("not a directory below the worktree: " + generated);
  git_ok(sandboxed_.worktree, {"reset", "-q", "--mixed", changed.at("session_base").get<std::string>()});
  git_ok(yardstick_, {"reset", "-q", "--mixed", changed.at("checkout_base").get<std::string>()});
  remove_tree(sandboxed_.worktree / generated);
  remove_tree(yardstick_ / generated);
  git_ok(yardstick_, {"reflog", "expire", "--expire=now", "--all"});
  git_ok(yardstick_, {"gc", "-q", "--prune=now"});
  stdfs::remove(dir_ / kChangedFile);
}

void StartedProject::check_same_tree(const Session& s) {
  auto tracked = [](const stdfs::path& at) {
    const std::string out = git_at(at, {"ls-files", "-z"}).out;
    return std::count(out.begin(), out.end(), '\0');
  };
  // The session's own few files beside the project's (its first checkpoint's) count for nothing.
  const auto ours = tracked(s.worktree), gits = tracked(yardstick_);
  if (std::max(ours, gits) - std::min(ours, gits) > 10 + std::min(ours, gits) / 100)
    fail("the timed session's worktree tracks " + std::to_string(ours) + " files, git's checkout " +
         std::to_string(gits) + ": the cached project " + dir_.string() + " is not as its benchmarks leave it");
}

std::string StartedProject::session_token(const Session& s) {
  // Beside no data of the user's: a directory of its own, which the sandbox runs it from.
  stdfs::create_directories(dir_ / "agent");
  const stdfs::path script = dir_ / "agent" / "token-agent.sh";
  fs::atomic_write(script, "#!/bin/sh\n[ \"$1\" = \"mcp\" ] && exit 0\necho \"TOKEN=$VORNELITH_MCP_TOKEN=\"\nexec sleep 86400\n");
  stdfs::permissions(script, stdfs::perms::owner_all);
  auto screen = e2e::run_sandboxed_agent(device_->remote(), s.id, script, s.worktree.string(), "TOKEN=");
  const size_t at = screen ? screen->find("TOKEN=") : std::string::npos;
  const size_t end = at == std::string::npos ? at : screen->find('=', at + 6);
  if (end == std::string::npos) throw std::runtime_error("the session's agent got no token: " + screen.value_or(""));
  const std::string token = screen->substr(at + 6, end - at - 6);
  if (token.empty() || token == device_->token()) throw std::runtime_error("the session's agent got no token of its own");
  return token;
}

StartedProject::~StartedProject() {
  if (g_running == device_.get()) g_running = nullptr;
  if (device_) device_->stop();
}

void StartedProject::start() {
  // The harness adds its lines to the user's git configuration: written afresh at each start.
  stdfs::create_directories(dir_ / "home");
  fs::atomic_write(dir_ / "home" / ".gitconfig", "");
  device_ = std::make_unique<e2e::Device>(dir_ / "home");
  e2e::Origin origin;
  origin.bare = origin_;
  device_->add_git_config(origin.rewrite());
  device_->no_user_namespaces = mode_ == SandboxMode::no_namespaces;
  if (passes_asked_) {
    remove_tree(dir_ / "passes");
    stdfs::create_directories(dir_ / "passes");
    device_->set_env("VORNELITH_TEST_MAINTENANCE", (dir_ / "passes").string());
  }
  device_->start();
  static const bool registered = std::atexit(stop_running_at_exit) == 0;
  (void)registered;
  g_running = device_.get();
  if (!device_->running()) throw std::runtime_error("the program did not start: " + device_->log());
}

void StartedProject::make(const ProjectSpec& spec) {
  std::fprintf(stderr, "Making the cached project %s (%d files, %d other sessions; once) ...\n", dir_.c_str(),
               spec.files, spec.others);
  remove_tree(dir_);
  stdfs::create_directories(dir_);
  write_numbered_files(yardstick_, spec.files, 100, file_content);
  init_and_commit_all(kGit, yardstick_, "base");
  stdfs::create_directories(origin_.parent_path());
  must(kGit({"clone", "-q", "--bare", yardstick_.string(), origin_.string()}), "git clone --bare");
  git_ok(yardstick_, {"remote", "add", "origin", origin_.string()});
  git_ok(yardstick_, {"fetch", "-q", "origin"});
  start();
  e2e::Origin origin;
  origin.bare = origin_;
  e2e::Project project = e2e::set_up_project(*device_, origin, e2e::write_agent_script(dir_));
  auto first_checkpoint = [&](const Session& s, const std::string& file) {
    fs::atomic_write(s.worktree / file, "first\n");
    checkpoint(s, "first");
  };
  for (int i = 0; i < spec.others; ++i) {
    first_checkpoint(e2e::create_session(*device_, project, true), "other-" + std::to_string(i) + ".txt");
    if ((i + 1) % 50 == 0) std::fprintf(stderr, "  %d sessions\n", i + 1);
  }
  Session walled = e2e::create_session(*device_, project, true);
  first_checkpoint(walled, "timed.txt");
  Session plain = e2e::create_session(*device_, project, false);
  first_checkpoint(plain, "timed.txt");
  sandboxed_ = walled;
  project_id_ = project.id;
  live_in(project);
  device_->stop();
  g_running = nullptr;
  device_.reset();
  const Json saved = {{"project_id", project.id},
                      {"sandboxed", session_json(walled)},
                      {"unwalled", session_json(plain)},
                      {"sessions", spec.others + 2}};
  // Written last: a project whose making was cut short is made again.
  fs::atomic_write(dir_ / "fixture.json", saved.dump(2) + "\n");
}

void StartedProject::live_in(const e2e::Project& project) {
  std::fprintf(stderr, "  the other benchmarks' work: a first checkpoint of 300,000 files, sessions deleted for good\n");
  // What the first checkpoint's benchmark leaves: the timed session back on its base, the 300,000
  // files' objects in its directory.
  const Session& s = sandboxed_;
  fs::atomic_write(s.worktree / "timed.txt", "before the first checkpoint\n");
  const std::string base = checkpoint(s, "before the first checkpoint");
  write_numbered_files(s.worktree / "gen", 300000, 100, file_content);
  checkpoint(s, "300,000 first");
  git_ok(s.worktree, {"reset", "-q", "--mixed", base});
  remove_tree(s.worktree / "gen");
  // What the base update's benchmark leaves: sessions of many checkpoints, deleted for good.
  for (int i = 0; i < 3; ++i) {
    Session gone = e2e::create_session(*device_, project, true);
    for (int k = 0; k < 20; ++k) {
      fs::atomic_write(gone.worktree / numbered_file(k), "checkpoint " + std::to_string(k) + "\n");
      checkpoint(gone, "checkpoint " + std::to_string(k));
    }
    delete_session(gone);
  }
}

stdfs::path StartedProject::store() const {
  const stdfs::path at = checkout();
  return stdfs::canonical(stdfs::is_directory(at / ".git") ? at / ".git" : at);
}

Session StartedProject::new_session(bool sandboxed) {
  // The timed session's config, read once: a creation timed among many sessions pays for no listing.
  if (!timed_config_) {
    const Json row = device_->remote().call("get_session", {{"session_id", sandboxed_.id}});
    if (!row.is_object() || !row.contains("agent_config_id"))
      throw std::runtime_error("the program does not give the timed session: " + row.dump());
    e2e::Project project;
    project.id = project_id_;
    project.agent_config_id = row.value("agent_config_id", "");
    project.environment_id = row.value("environment_id", "");
    timed_config_ = project;
  }
  return e2e::create_session(*device_, *timed_config_, sandboxed);
}

void StartedProject::delete_session(const Session& s) {
  device_->remote().call("delete_session", {{"session_id", s.id}, {"delete_remote_branch", false}});
  device_->remote().call("permanently_delete_session", {{"session_id", s.id}, {"delete_remote_branch", false}});
}

stdfs::path StartedProject::checkout() const {
  auto store = e2e::store_of(*device_);
  if (!store) throw std::runtime_error("no store under the store home " + device_->store_home().string());
  return *store;
}

std::string StartedProject::checkpoint(const Session& s, const std::string& title) {
  Json row = device_->remote().call("create_session_checkpoint",
                                    {{"session_id", s.id}, {"title", title}, {"description", "bench"}});
  if (!row.contains("id") || !row["id"].is_string()) throw std::runtime_error("checkpoint without an id: " + row.dump());
  return row["id"].get<std::string>();
}

bool StartedProject::on_the_road(const Session& s, bool sandboxed) {
  auto off = [&](const std::string& why) {
    std::fprintf(stderr, "not the started program's road: session %s: %s\n", s.id.c_str(), why.c_str());
    return false;
  };
  const stdfs::path git_dir = store();
  const std::string home = stdfs::canonical(device_->store_home()).string() + "/";
  if (git_dir.string().rfind(home, 0) != 0) return off("its store " + git_dir.string() + " is not under " + home);
  const std::string sid = short_sid_for_session_id(s.id);
  // A sandboxed agent's git writes into the session's own object directory, where the program's
  // steps of the session write too.
  const stdfs::path own = store_refs::session_objects_place(git_dir, sid);
  std::error_code ec;
  if (sandboxed && (!stdfs::is_directory(own, ec) || stdfs::directory_iterator(own, ec) == stdfs::directory_iterator()))
    return off("no objects in an object directory of its own (" + own.string() + ")");
  if (git_at(git_dir, {"for-each-ref", "--count=1", "refs/vornelith/sessions/" + sid + "/"}).out.empty())
    return off("no record in the store");
  Json listed = device_->remote().call("list_sessions");
  const Json& rows = listed.is_array() ? listed : listed["sessions"];
  bool found = false;
  for (const Json& row : rows) {
    if (row.value("id", "") != s.id) continue;
    found = true;
    if (row.value("sandboxed", false) != sandboxed)
      return off(std::string("the program lists it ") + (sandboxed ? "unsandboxed" : "sandboxed"));
  }
  if (!found) return off("the program does not list it");
  // A step that refused the session's git directory went another way (opened again, or failed).
  if (device_->log().find("refused the git directory of session " + sid) != std::string::npos)
    return off("the program refused its git directory (its log says why)");
  if (steps_walled(s) != sandboxed)
    return off(std::string("the program's steps of the session ran ") + (sandboxed ? "without" : "under") + " walls");
  if (!sandboxed) return true;
  Json status = device_->remote().call("get_sandbox_status");
  const bool namespaces = status["namespaces"] == true;
  if (status["available"] != true) return off("the program has no sandbox here: " + status.dump());
  if (namespaces != (mode_ == SandboxMode::namespaces))
    return off("the program's sandbox is not in the mode asked: " + status.dump());
  return true;
}

namespace {

// The CPU time `pid` has used, in clock ticks; none when it is gone.
std::optional<unsigned long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

// Whether a thread of `pid` has a child running (each thread's children are listed apart).
bool has_children(pid_t pid) {
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    std::string first;
    if (in >> first) return true;
  }
  return false;
}

}  // namespace

void StartedProject::wait_until_quiet() {
  const pid_t pid = device_->pid();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  int quiet = 0;
  while (quiet < 2) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "the program was still busy after ten minutes; timing all the same\n");
      return;
    }
    const auto before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = cpu_ticks(pid);
    if (!before || !after) return;  // gone: the next step says why
    const bool idle = (*after - *before) * 10 < static_cast<unsigned long long>(ticks_per_second) && !has_children(pid);
    quiet = idle ? quiet + 1 : 0;
  }
}

bool StartedProject::steps_walled(const Session& s) {
  // The session's `.gitignore` a link to a file of ignore rules beside the cached project: a step
  // under the walls cannot read it, and the file it would ignore is listed.
  const stdfs::path outside = dir_ / "outside";
  stdfs::create_directories(outside);
  fs::atomic_write(outside / "ignore", "wall-probe-*\n");
  const stdfs::path link = s.worktree / ".gitignore", probe = s.worktree / "wall-probe-1.txt";
  if (stdfs::exists(stdfs::symlink_status(link))) throw std::runtime_error("the timed session has a .gitignore");
  stdfs::create_symlink(outside / "ignore", link);
  fs::atomic_write(probe, "probe\n");
  const std::string status =
      device_->agent().tool_text("workspace_status", {{"directory", s.worktree.string()}});
  stdfs::remove(link);
  stdfs::remove(probe);
  if (status.find("\".gitignore\"") == std::string::npos) throw std::runtime_error("the status lists no .gitignore: " + status);
  return status.find("wall-probe-1.txt") != std::string::npos;
}

std::vector<std::string> StartedProject::ask_passes(int count) {
  if (!passes_asked_) throw std::runtime_error("the program was not started to run passes when asked");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Named to sort in the order asked, which is the order the program runs them.
    char name[32];
    std::snprintf(name, sizeof name, "pass-%08d", ++passes_);
    fs::atomic_write(dir_ / "passes" / name, "");
    names.push_back(name);
  }
  return names;
}

bool StartedProject::pass_begun(const std::string& name) const {
  return !stdfs::exists(dir_ / "passes" / name);
}

bool StartedProject::pass_ended(const std::string& name) const {
  return stdfs::exists(dir_ / "passes" / (name + ".done"));
}

std::vector<MaintenancePass> StartedProject::end_passes(const std::vector<std::string>& asked) {
  // From the last: none of those still waiting begins meanwhile.
  std::vector<std::string> ran;
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    std::error_code ec;
    if (!stdfs::remove(dir_ / "passes" / *it, ec)) ran.insert(ran.begin(), *it);
  }
  std::vector<MaintenancePass> passes;
  for (const std::string& name : ran) {
    if (!e2e::eventually([&] { return pass_ended(name); }, std::chrono::minutes(10)))
      fail("the program's maintenance pass " + name + " did not end in ten minutes");
    MaintenancePass pass{0, true};
    std::istringstream lines(fs::read_file(dir_ / "passes" / (name + ".done")));
    double ms = 0;
    std::string state, store;
    int stores = 0;
    while (lines >> ms >> state && std::getline(lines, store)) {
      pass.ms += ms;
      pass.completed = pass.completed && state == "completed";
      ++stores;
    }
    pass.completed = pass.completed && stores > 0;
    passes.push_back(pass);
  }
  return passes;
}

MaintenancePass StartedProject::pass() {
  const auto asked = ask_passes(1);
  if (!e2e::eventually([&] { return pass_begun(asked.front()); }, std::chrono::minutes(1)))
    fail("the program did not begin the maintenance pass asked in a minute");
  return end_passes(asked).front();
}

std::string StartedProject::mode_line() {
  Json listed = device_->remote().call("list_sessions");
  const size_t sessions = (listed.is_array() ? listed : listed["sessions"]).size();
  return "mode: sandbox " + mode_name(mode_) + "; " + std::to_string(sessions) +
         " sessions in the project; the program started on its cached data";
}

}  // namespace vornelith::bench::road

namespace vornelith::bench::road {

namespace {

std::string phase_of(const Json& state) {
  const Json& phase = state.contains("phase") ? state["phase"] : state;
  return phase.is_object() ? phase.value("phase", "") : "";
}

constexpr int kLineCheckpoints = 200;
constexpr int kFilesPerCheckpoint = 3;
constexpr int kBaseCommits = 100;
constexpr const char* kStateEvent = "session:base_update_state";

}  // namespace

BaseUpdateRound::BaseUpdateRound(StartedProject& p)
    : p_(p), run_(std::to_string(std::mt19937_64{std::random_device{}()}())) {}

void BaseUpdateRound::prepare() {
  ++round_;
  const int files = p_.files();
  s_ = p_.new_session(true);
  for (int k = 0; k < kLineCheckpoints; ++k) {
    for (int f = 0; f < kFilesPerCheckpoint; ++f)
      fs::atomic_write(s_.worktree / numbered_file((k * kFilesPerCheckpoint + f) % (files / 2)),
                       "checkpoint " + std::to_string(k) + " round " + std::to_string(round_) + "\n");
    p_.checkpoint(s_, "checkpoint " + std::to_string(k));
  }
  const stdfs::path& git = p_.yardstick();
  git_ok(git, {"checkout", "-q", "-f", "main"});
  for (int k = 0; k < kBaseCommits; ++k) {
    const std::string file = numbered_file(files / 2 + (k * 7) % (files / 2));
    fs::atomic_write(git / file, "base " + std::to_string(k) + " run " + run_ + " round " + std::to_string(round_) + "\n");
    git_ok(git, {"commit", "-q", "-a", "-m", "base " + std::to_string(k)});
  }
  git_ok(git, {"push", "-q", "origin", "main"});
  p_.remote().call("git_fetch", {{"path", p_.checkout().string()}, {"project_id", p_.project_id()}});
  // The local main, the base a session updates onto, follows (as the user's own pull moves it).
  git_ok(p_.checkout(), {"-c", "core.hooksPath=/dev/null", "merge", "-q", "--ff-only", "origin/main"});
  const std::string sid = short_sid_for_session_id(s_.id);
  const std::string line =
      git_at(p_.store(), {"for-each-ref", "--format=%(refname)", "refs/vornelith/sessions/" + sid + "/lines/"}).out;
  if (line.empty() || line.find('\n') != line.size() - 1) fail("the session has not one line: " + line);
  git_ok(git, {"fetch", "-q", p_.store().string(), "+" + line.substr(0, line.size() - 1) + ":refs/heads/line"});
  git_ok(git, {"checkout", "-q", "-f", "-B", "work", "line"});
  p_.remote().take_events(kStateEvent);
}

void BaseUpdateRound::update() {
  p_.remote().call("start_session_base_update", {{"session_id", s_.id}});
  p_.remote().call("run_session_base_update", {{"session_id", s_.id}});
  auto done = p_.remote().wait_event(
      [&](const Json& e) {
        const std::string phase = e["event"] == kStateEvent ? phase_of(e["payload"]) : "";
        return phase == "completed" || phase == "blocked" || phase == "cancelled";
      },
      std::chrono::minutes(5));
  if (!done || phase_of((*done)["payload"]) != "completed")
    fail("the base update did not complete: " + (done ? done->dump().substr(0, 600) : "no answer"));
}

void BaseUpdateRound::rebase() { git_ok(p_.yardstick(), {"rebase", "-q", "main"}); }

void BaseUpdateRound::check() {
  const std::string behind = git_at(s_.worktree, {"rev-list", "--count", "HEAD..origin/main"}).out;
  if (behind != "0\n") fail("the session's worktree is " + behind + " commits behind its new base");
  EXPECT_TRUE(p_.on_the_road(s_, true));
  p_.delete_session(s_);
}

void BaseUpdateRound::finish() { git_ok(p_.yardstick(), {"checkout", "-q", "-f", "main"}); }

int run_tests(int argc, char** argv, int& rounds) {
  ::testing::InitGoogleTest(&argc, argv);
  const auto load = load_from_args(argc, argv);
  rounds = rounds_from_args(argc, argv, rounds);
  if (rounds == 0) return 2;
  MachineLoad busy(load);
  return exit_code(RUN_ALL_TESTS());
}

}  // namespace vornelith::bench::road
