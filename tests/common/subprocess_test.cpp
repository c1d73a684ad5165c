#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "common/file_limit.hpp"
#include "common/process_table.hpp"
#include "common/subprocess.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vornelith {
namespace {

// The program runs at its hard open-file limit; what it starts gets the soft limit it was
// started with, as programs expect of their environment.
TEST(SubprocessTest, AChildGetsTheOpenFileLimitTheProgramWasStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 300u) << "the test needs a hard open-file limit above 300";
  rlimit started = saved;
  started.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  file_limit::raise_to_hard_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(file_limit::reserve(), std::max<size_t>(256, saved.rlim_max / 4));
  ProcessOptions o;
  o.argv = {"sh", "-c", "ulimit -Sn; ulimit -Hn"};
  auto r = run_process(o);
  EXPECT_EQ(r.out, "300\n" + std::to_string(saved.rlim_max) + "\n");
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(SubprocessTest, RunsWithArgumentVectorAndNoShell) {
  ProcessOptions o;
  o.argv = {"printf", "%s|", "a b", "$HOME", ";", "*"};
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|;|*|");
}

TEST(SubprocessTest, FeedsStdinSetsEnvAndDirectory) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; printf '%s' \"$FOO\"; pwd; exit 3"};
  o.stdin_data = "input|";
  o.env["FOO"] = "bar|";
  o.cwd = dir.path();
  auto r = run_process(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "input|bar|" + dir.path().string() + "\n");
}

TEST(SubprocessTest, DrainsLargeOutputOnBothPipes) {
  ProcessOptions o;
  // 2 MiB on stderr and stdout: a helper that waited before reading would deadlock here.
  o.argv = {"sh", "-c", "head -c 2097152 /dev/zero >&2; head -c 2097152 /dev/zero"};
  o.timeout = std::chrono::seconds(60);
  auto r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.err.size(), 2097152u);
  EXPECT_EQ(r.out.size(), 2097152u);
}

TEST(SubprocessTest, AProgramThatStopsReadingItsInputDoesNotKillTheCaller) {
  // The program reads one pipeful of its input and exits while we are still writing the rest:
  // the broken pipe is the program's business, never a SIGPIPE that ends this process. (The
  // write races the program's exit; a few rounds make the race show.)
  ProcessOptions o;
  o.argv = {"dd", "bs=65536", "count=1", "iflag=fullblock", "of=/dev/null", "status=none"};
  o.stdin_data = std::string(1 << 20, 'x');
  o.timeout = std::chrono::seconds(60);
  for (int i = 0; i < 100; ++i) {
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(SubprocessTest, TimeOutKillsTheWholeGroup) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"};
  o.timeout = std::chrono::milliseconds(200);
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.out, "");
}

// A program given up on ends with what it started, whatever group or session that joined; one left
// alone at the program's end (the sandbox launcher, which ends its sandbox itself) is told to end
// first, and ends as it chooses; so is one ended by SIGTERM at the program's end (git), its whole
// group told, as each removes what it would leave.
// Whether `pid` ends (gone, or a zombie) within a few seconds of a kill.
bool ends_after_kill(pid_t pid) {
  for (int look = 0; look < 2000; ++look) {
    if (testing::process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Whether the `sleep <seconds>` that ran as `pid` has ended: ended as above, or its pid now another
// program's (pids wrap within seconds on a busy machine whose pid_max is 32768).
bool sleep_ended(pid_t pid, const std::string& seconds) {
  for (int look = 0; look < 2000; ++look) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (testing::process_ended(pid) || cmdline != "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SubprocessTest, AProgramGivenUpOnEndsWithWhatItStarted) {
  testing::TempDir dir;
  ProcessOptions o;
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(600);
  // Given up on once it says it has started all it starts.
  o.stop_when = [&] { return std::filesystem::exists(dir / "ready"); };
  o.argv = {"sh", "-c",
            "setsid sh -c 'echo $$ > inner; exec sleep 301' & "
            "while [ ! -s inner ]; do sleep 0.01; done; touch ready; exec sleep 300"};
  auto r = run_process(o);
  EXPECT_EQ(r.term_signal, SIGKILL);
  pid_t inner = 0;
  std::ifstream(dir / "inner") >> inner;
  ASSERT_GT(inner, 0);
  EXPECT_TRUE(sleep_ended(inner, "301")) << "the child in a session of its own still runs";

  std::filesystem::remove(dir / "ready");
  o.at_our_end = ProcessOptions::AtOurEnd::LeftAlone;
  o.argv = {"sh", "-c",
            "trap 'kill $child; echo told > told; exit 7' TERM; sleep 302 & child=$!; echo $child > inner; "
            "touch ready; wait"};
  r = run_process(o);
  EXPECT_EQ(r.exit_code, 7);
  std::string told;
  std::ifstream(dir / "told") >> told;
  EXPECT_EQ(told, "told");
  std::ifstream(dir / "inner") >> inner;
  EXPECT_TRUE(sleep_ended(inner, "302"));

  std::filesystem::remove(dir / "ready");
  o.at_our_end = ProcessOptions::AtOurEnd::Term;
  o.argv = {"sh", "-c",
            "trap 'echo told > told-term; exit 7' TERM; "
            "sh -c 'trap \"echo told > told-child; exit 0\" TERM; touch child-ready; while :; do sleep 0.05; done' & "
            "while [ ! -e child-ready ]; do sleep 0.01; done; touch ready; wait"};
  r = run_process(o);
  EXPECT_EQ(r.exit_code, 7) << "not told to end first";
  for (const char* file : {"told-term", "told-child"}) {
    told.clear();
    std::ifstream(dir / file) >> told;
    EXPECT_EQ(told, "told") << file;
  }
}

// The end of a program's tree signals what descends from it and nothing else, whatever the
// process table it read says: a pid the table names under the tree may be one another process
// took over after the tree's own holder of it ended. Here the table names a bystander (another
// program of the test's) as the program's child.
TEST(SubprocessTest, TheEndOfATreeSignalsNoProcessAStaleTableNamesInIt) {
  testing::TempDir dir;
  testing::ChildProcess bystander({"/bin/sleep", "300"}, {}, dir / "bystander.err");
  testing::ChildProcess program({"/bin/sh", "-c", "sleep 300 & echo $! > '" + (dir / "child").string() + "'; wait"}, {},
                                dir / "program.err");
  const auto started = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / "child", ec);
    return !ec && size > 0;
  };
  ASSERT_TRUE(program.wait_until(started, std::chrono::seconds(60)));
  pid_t child = 0;
  std::ifstream(dir / "child") >> child;
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(program.pid(), SIGSTOP), 0);
  proc::kill_descendants(program.pid(), [&] {
    auto table = proc::parents();
    table[bystander.pid()] = program.pid();
    return table;
  });
  EXPECT_TRUE(ends_after_kill(child)) << "the program's child still runs";
  const auto stat = proc::read_stat(bystander.pid());
  ASSERT_TRUE(stat) << "the bystander was killed";
  EXPECT_NE(stat->state, 'T') << "the bystander was stopped";
  EXPECT_TRUE(bystander.running());
  program.signal(SIGKILL);
}

TEST(SubprocessTest, MissingProgramAndDirectoryAreSpawnErrors) {
  ProcessOptions o;
  o.argv = {"definitely-not-a-program-vornelith"};
  EXPECT_THROW(run_process(o), SpawnError);
  o.argv = {"true"};
  o.cwd = "/nonexistent/dir";
  EXPECT_THROW(run_process(o), SpawnError);
}

// A search path's empty and relative entries find nothing, whatever the working directory holds.
TEST(SubprocessTest, OnlyTheAbsoluteEntriesOfASearchPathAreSearched) {
  testing::TempDir dir;
  const auto program = dir.write("bin/vornelith-probe", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  EXPECT_EQ(absolute_search_path("bin::.:/usr/bin:Agent pid 1\n/x:/opt/bin:"), "/usr/bin:/opt/bin");
  EXPECT_EQ(absolute_search_path(""), "");
  struct Back {
    std::filesystem::path cwd = std::filesystem::current_path();
    ~Back() { std::filesystem::current_path(cwd); }
  } back;
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(find_program("vornelith-probe", std::string("bin::.")), std::nullopt);
  EXPECT_EQ(find_program("vornelith-probe", (dir / "bin").string()), program);
  ProcessOptions o;
  o.argv = {"vornelith-probe"};
  o.env["PATH"] = "bin";
  EXPECT_THROW(run_process(o), SpawnError);
}

TEST(SubprocessTest, TimeOutAppliesAfterTheProgramClosedItsPipes) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "exec >/dev/null 2>&1; echo $$ > pid; exec sleep 30"};
  o.cwd = dir.path();
  o.timeout = std::chrono::milliseconds(300);
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  std::ifstream pid_file(dir / "pid");
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the timed-out program was left running";
}

TEST(SubprocessTest, ReturnsWhenTheProgramExitsThoughABackgroundChildHoldsThePipes) {
  testing::TempDir dir;
  ProcessOptions o;
  // The background sleep keeps stderr open; waiting for end of file would wait the full minute.
  o.argv = {"sh", "-c", "sleep 60 & echo $! > bg; echo started >&2; echo done; exit 4"};
  o.cwd = dir.path();
  o.timeout = std::chrono::seconds(50);
  auto start = std::chrono::steady_clock::now();
  auto r = run_process(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "started\n");
  std::ifstream bg(dir / "bg");
  pid_t pid = 0;
  bg >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(SubprocessTest, InjectedClockDecidesTheTimeOut) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  o.timeout = std::chrono::seconds(600);
  auto real_start = std::chrono::steady_clock::now();
  int calls = 0;
  // The first reading fixes the deadline; every later one is past it.
  o.clock = [&] { return real_start + (calls++ == 0 ? std::chrono::seconds(0) : std::chrono::seconds(601)); };
  auto r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(20));
}

// A program that writes far more than the caller keeps runs to its end; each stream keeps its
// first bytes.
TEST(SubprocessTest, AnOutputLimitKeepsTheFirstBytesOfEachStream) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "yes o | head -c 3000000; yes e | head -c 3000000 >&2; echo done"};
  o.output_limit = 1000;
  auto r = run_process(o);
  EXPECT_TRUE(r.success());
  std::string out, err;
  while (out.size() < 1000) out += "o\n";
  while (err.size() < 1000) err += "e\n";
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// A caller's bound ends the program as a time-out would, its group with it, told apart from one.
TEST(SubprocessTest, AStopAskedForEndsTheWholeGroupWithoutATimeOut) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 30 & echo started; sleep 30; echo never"};
  o.timeout = std::chrono::seconds(600);
  const auto start = std::chrono::steady_clock::now();
  int asked = 0;
  o.stop_when = [&] { return ++asked == 3; };
  auto r = run_process(o);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out.find("never"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SubprocessTest, SpawnDetachedStartsTheProgramAndReportsAMissingOne) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "printf '%s' \"$1\" > out.tmp && mv out.tmp out", "sh", "arg with space"};
  o.cwd = dir.path();
  spawn_detached(o);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir / "out") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::ifstream in(dir / "out");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "arg with space");

  o.argv = {"definitely-not-a-program-vornelith"};
  EXPECT_THROW(spawn_detached(o), SpawnError);
}

// The descriptors this process would hand to a program it executes.
std::set<std::string> inheritable_fds() {
  std::set<std::string> out{"0", "1", "2"};
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = e.path().filename().string();
    const int flags = ::fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(name);
  }
  return out;
}

// The descriptors in a "ls -l" listing of a descriptor directory, but for the one the listing
// program opened to read that directory.
std::set<std::string> listed_fds(const std::string& listing) {
  std::istringstream in(listing);
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    const size_t space = line.rfind(' ', arrow - 1);
    out.insert(line.substr(space + 1, arrow - space - 1));
  }
  return out;
}

TEST(SubprocessTest, ProgramsGetNoDescriptorsBeyondTheirStandardOnes) {
  testing::TempDir dir;
  const std::set<std::string> allowed = inheritable_fds();
  auto check = [&](const std::string& listing) {
    const auto fds = listed_fds(listing);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << listing;
    for (const auto& fd : fds) EXPECT_TRUE(allowed.count(fd)) << "descriptor " << fd << " leaked:\n" << listing;
  };
  ProcessOptions o;
  o.argv = {"ls", "-l", "/proc/self/fd"};
  check(run_process(o).out);
  o.stdin_data = "input";
  check(run_process(o).out);

  ProcessOptions d;
  d.argv = {"sh", "-c", "ls -l /proc/self/fd > fds.tmp; mv fds.tmp fds"};
  d.cwd = dir.path();
  spawn_detached(d);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(dir / "fds") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ifstream in(dir / "fds");
  check(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Reads a pipe up to its end.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST(ManagedChildTest, OwnGroupPipedOutputAndExitStatus) {
  testing::TempDir dir;
  ProcessOptions o;
  o.argv = {"sh", "-c", "echo \"out $FOO $(pwd)\"; echo err >&2; exit 4"};
  o.env["FOO"] = "bar";
  o.cwd = dir.path();
  ManagedChild child(o);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(read_all(child.release_stdout()), "out bar " + dir.path().string() + "\n");
  EXPECT_EQ(read_all(child.release_stderr()), "err\n");
  EXPECT_EQ(child.release_stdout(), -1);
  int never = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_TRUE(child.wait_exit_or(never));
  ::close(never);
  auto status = child.reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 4);
  EXPECT_EQ(child.reap()->exit_code, 4);

  o.argv = {"definitely-not-a-program-vornelith"};
  EXPECT_THROW(ManagedChild{o}, SpawnError);
}

TEST(ManagedChildTest, StandardInputIsFedAndAProgramThatNeverReadsHoldsNothingUp) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_data = std::string(300'000, 'x');  // more than a pipe holds
  {
    ManagedChild child(o);
    EXPECT_EQ(read_all(child.release_stdout()), *o.stdin_data);
    EXPECT_EQ(child.reap()->exit_code, 0);
  }
  o.argv = {"sleep", "60"};
  ManagedChild never_reads(o);  // dropped while its input is still unwritten
}

TEST(ManagedChildTest, TerminateGroupEndsAGrandchildThatIgnoresTerm) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "trap '' TERM; sleep 1000 & echo $!; wait"};
  ManagedChild child(o);
  const int out = child.release_stdout();
  const int grandchild = std::stoi(read_line(out));
  ::close(out);
  int cancel = ::eventfd(0, EFD_CLOEXEC);
  uint64_t one = 1;
  ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_FALSE(child.wait_exit_or(cancel));  // cancelled: the program still runs
  ::close(cancel);

  EXPECT_TRUE(child.terminate_group(std::chrono::milliseconds(20)));
  auto status = child.reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->term_signal, SIGKILL);
  // The grandchild got the same SIGKILL; its reaper is init.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto gone = [&] { return vornelith::testing::process_ended(grandchild); };
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(gone());
  EXPECT_FALSE(child.terminate_group(std::chrono::milliseconds(0)));  // reaped: its id is no longer ours
}

TEST(ManagedChildTest, DroppingItKillsAndReapsTheProgram) {
  int pid;
  {
    ProcessOptions o;
    o.argv = {"sleep", "1000"};
    ManagedChild child(o);
    pid = child.pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` still runs (a zombie has ended).
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

bool within_ten_seconds(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// The programs the program waits for end with it, a SIGKILL of it included; a ManagedChild made
// on a thread that ends before it does runs on (the kernel's parent-death signal follows the
// thread that forked), and a run left alone (the sandbox launcher, which watches its parent
// itself; a merge tool's window) is. One ended by SIGTERM (git) removes what it would leave first.
TEST(SubprocessTest, WhatTheProgramWaitsForEndsWithItsCrash) {
  testing::TempDir dir;
  const auto told = dir.path() / "told", ready = dir.path() / "ready";
  enum class Way { Run, ManagedOnAnEndedThread, LeftAlone, Term };
  for (Way way : {Way::Run, Way::ManagedOnAnEndedThread, Way::LeftAlone, Way::Term}) {
    SCOPED_TRACE(static_cast<int>(way));
    int report[2], go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t crashing = ::fork();
    ASSERT_GE(crashing, 0);
    if (crashing == 0) {
      ::close(report[0]);
      ::close(go[1]);
      // The program: starts `sleep`, tells its pid, and is killed when told.
      auto tell_and_die = [&](pid_t started) {
        // One that cleans up is told only once it listens for the signal.
        if (way == Way::Term) within_ten_seconds([&] { return std::filesystem::exists(ready); });
        [[maybe_unused]] auto w = ::write(report[1], &started, sizeof started);
        char c;
        [[maybe_unused]] auto r = ::read(go[0], &c, 1);
        ::kill(::getpid(), SIGKILL);
      };
      ProcessOptions o;
      o.argv = {"sleep", "1000"};
      if (way == Way::ManagedOnAnEndedThread) {
        std::unique_ptr<ManagedChild> child;
        std::thread([&] { child = std::make_unique<ManagedChild>(o); }).join();
        tell_and_die(child->pid());
      }
      if (way == Way::LeftAlone) o.at_our_end = ProcessOptions::AtOurEnd::LeftAlone;
      if (way == Way::Term) {
        o.at_our_end = ProcessOptions::AtOurEnd::Term;
        o.argv = {"/bin/sh", "-c", "trap 'echo cleaned > " + shell_quote(told.string()) + "; exit 0' TERM; : > " +
                                       shell_quote(ready.string()) + "; while :; do sleep 0.05; done"};
      }
      o.on_start = tell_and_die;
      run_process(o);
      ::_exit(1);
    }
    ::close(report[1]);
    ::close(go[0]);
    pid_t program = 0;
    ASSERT_EQ(::read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    ::close(report[0]);
    EXPECT_TRUE(runs(program)) << "ended before the program that started it";
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(crashing, &status, 0), crashing);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (way == Way::LeftAlone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(runs(program)) << "a run left alone got a parent-death signal";
      ::kill(program, SIGKILL);
    } else {
      EXPECT_TRUE(within_ten_seconds([&] { return !runs(program); })) << "outlived the program that waited for it";
    }
    if (way == Way::Term) {
      std::ifstream in(told);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "cleaned") << "ended without its own clean-up";
    }
  }
}

TEST(ShellQuote, Quotes) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(x) \"y\""), "'$(x) \"y\"'");
}

// At the program's end what a background thread still waits on (the maintenance's repack of a
// store; here a shell and the program it started in its group) is ended, and no background run
// starts after it; a foreground one still does. Last in this file: the end holds for the rest of
// the process.
TEST(SubprocessTest, TheProgramsEndEndsWhatItWaitsOnAndRefusesBackgroundRuns) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  ProcessResult waited;
  std::atomic<bool> returned{false};
  std::thread background([&] {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"};
    o.background = true;
    waited = run_process(o);
    returned = true;
  });
  auto eventually = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream(pid_file) >> grandchild;
    return grandchild > 0;
  }));

  end_waited_programs();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  background.join();
  EXPECT_EQ(waited.term_signal, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; }));

  ProcessOptions later;
  later.argv = {"/bin/true"};
  later.background = true;
  EXPECT_THROW(run_process(later), SpawnError);
  later.background = false;
  EXPECT_EQ(run_process(later).exit_code, 0);
}

}  // namespace
}  // namespace vornelith
