#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "process/process_manager.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Polls a condition until it holds or `limit` runs out.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A process that is gone or only waits to be reaped.
bool process_gone(int pid) { return vornelith::testing::process_ended(pid); }

// What a log sender received. Every task of a process holds a copy of the sender, so the
// collector's use count falls back to one once all of them have ended.
struct Collector {
  std::mutex mutex;
  std::vector<std::pair<std::string, LogLine>> received;

  std::vector<std::string> lines(const std::string& stream) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [session, line] : received)
      if (line.stream == stream) out.push_back(line.line);
    return out;
  }
};

LogSender sender_to(const std::shared_ptr<Collector>& c) {
  return [c](const std::string& session, const LogLine& line) {
    std::lock_guard lock(c->mutex);
    c->received.emplace_back(session, line);
  };
}

std::vector<std::string> lines_of(const std::vector<LogLine>& lines, const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.stream == stream) out.push_back(l.line);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProcessManagerTest : public ::testing::Test {
 protected:
  void start(const std::string& session, const std::string& name, const std::string& command,
             const std::shared_ptr<Collector>& collector = nullptr) {
    manager->start_process(session, name, command, dir.path(), 4321, std::nullopt, std::nullopt,
                           open_logs_dir(dir.path()), collector ? sender_to(collector) : LogSender());
  }
  // The first stdout line of a process, awaited.
  std::string first_line(const std::shared_ptr<Collector>& c) {
    EXPECT_TRUE(eventually([&] { return !c->lines("stdout").empty(); }));
    return c->lines("stdout").front();
  }
  std::vector<std::string> drain_idle() {
    std::vector<std::string> ids;
    while (auto id = idle->try_recv()) ids.push_back(*id);
    return ids;
  }

  testing::TempDir dir;
  std::unique_ptr<ProcessManager> manager = std::make_unique<ProcessManager>();
  std::optional<SessionIdleReceiver> idle = manager->take_session_idle_rx();
};

TEST_F(ProcessManagerTest, OutputReachesTheListTheFileAndTheSenderInOrder) {
  auto c = std::make_shared<Collector>();
  start("s1", "Dev Server", "printf 'one\\r\\ntwo\\n'; echo err >&2; printf 'last'", c);
  ASSERT_EQ(idle->recv(10s), "s1");  // it ended by itself, after its last line

  const auto lines = manager->session_lines("s1");
  EXPECT_THAT(lines_of(lines, "stdout"), ElementsAre("one", "two", "last"));
  EXPECT_THAT(lines_of(lines, "stderr"), ElementsAre("err"));
  EXPECT_TRUE(lines_of(lines, "exit").empty());
  for (const auto& l : lines) EXPECT_EQ(l.command_name, "Dev Server");
  EXPECT_THAT(c->lines("stdout"), ElementsAre("one", "two", "last"));
  for (const auto& [session, line] : c->received) EXPECT_EQ(session, "s1");

  // The file is named by the slug and holds the output lines with their times.
  const std::string text = read_file(dir / "dev-server.log");
  const std::regex form(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00\] \[(stdout|stderr)\] (\w+)\n)");
  std::vector<std::string> file_lines;
  for (std::sregex_iterator it(text.begin(), text.end(), form), end; it != end; ++it) file_lines.push_back((*it)[3]);
  EXPECT_EQ(std::regex_replace(text, form, ""), "");
  EXPECT_EQ(file_lines.size(), 4u);
  EXPECT_EQ(text.find("[stdout] one\n") < text.find("[stdout] two\n"), true);
  auto one = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.line == "one"; });
  ASSERT_NE(one, lines.end());
  EXPECT_NE(text.find("[" + one->timestamp + "] [stdout] one\n"), std::string::npos);
}

TEST_F(ProcessManagerTest, EnvironmentAndWorkingDirectory) {
  auto c = std::make_shared<Collector>();
  std::filesystem::create_directory(dir / "work");
  manager->start_process("s1", "env", "echo \"$PORT|$SESSION_URL|$EXTRA|$(pwd)\"", dir / "work", 5173,
                         "http://s1.localhost", std::map<std::string, std::string>{{"PORT", "1"}, {"EXTRA", "x"}},
                         open_logs_dir(dir.path()), sender_to(c));
  EXPECT_EQ(first_line(c), "5173|http://s1.localhost|x|" + (dir / "work").string());
}

TEST_F(ProcessManagerTest, AnAbnormalExitIsRecordedAfterTheOutput) {
  struct Case {
    std::string command;
    std::string exit_line;
  };
  for (const auto& tc : std::vector<Case>{{"echo bye; exit 3", "Process 'dev' exited with code 3"},
                                          {"echo bye; kill -9 $$", "Process 'dev' exited with code signal"}}) {
    SCOPED_TRACE(tc.command);
    auto c = std::make_shared<Collector>();
    manager->clear_logs("s1");
    start("s1", "dev", tc.command, c);
    ASSERT_EQ(idle->recv(10s), "s1");
    const auto lines = manager->session_lines("s1");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, "bye");
    EXPECT_EQ(lines[1].stream, "exit");
    EXPECT_EQ(lines[1].line, tc.exit_line);
    EXPECT_EQ(lines[1].command_name, "dev");
    EXPECT_THAT(c->lines("exit"), ElementsAre(tc.exit_line));
    // Exit lines stay out of the file.
    EXPECT_EQ(read_file(dir / "dev.log").find("exited"), std::string::npos);
  }
}

TEST_F(ProcessManagerTest, RestartUnderTheSameNameReplacesTheOldProcess) {
  auto old_c = std::make_shared<Collector>();
  start("s1", "dev", "echo $$; exec sleep 1000", old_c);
  const int old_pid = std::stoi(first_line(old_c));

  auto new_c = std::make_shared<Collector>();
  start("s1", "dev", "echo second", new_c);
  EXPECT_TRUE(eventually([&] { return process_gone(old_pid); }));
  ASSERT_EQ(idle->recv(10s), "s1");  // the new one, ending by itself
  EXPECT_TRUE(eventually([&] { return old_c.use_count() == 1 && new_c.use_count() == 1; }));

  EXPECT_EQ(read_file(dir / "dev.log").find(std::to_string(old_pid)), std::string::npos);
  EXPECT_NE(read_file(dir / "dev.log").find("[stdout] second\n"), std::string::npos);
  EXPECT_THAT(lines_of(manager->session_lines("s1"), "stdout"), ElementsAre(std::to_string(old_pid), "second"));
  EXPECT_TRUE(lines_of(manager->session_lines("s1"), "exit").empty());
  EXPECT_TRUE(drain_idle().empty());  // the replaced process sends none
}

TEST_F(ProcessManagerTest, IdleOnlyWhenTheLastProcessOfTheSessionEndsByItself) {
  auto runner = std::make_shared<Collector>();
  auto quitter = std::make_shared<Collector>();
  start("s1", "web", "echo up; exec sleep 1000", runner);
  first_line(runner);
  start("s1", "once", "exit 0", quitter);
  // Every task of the one that exited is done once it dropped its senders.
  ASSERT_TRUE(eventually([&] { return quitter.use_count() == 1; }));
  EXPECT_TRUE(drain_idle().empty());

  manager->stop_named_process("s1", "web");  // a stop is no ending by itself either
  manager->stop_named_process("s1", "web");  // nothing there any more
  ASSERT_TRUE(eventually([&] { return runner.use_count() == 1; }));
  EXPECT_TRUE(drain_idle().empty());
  EXPECT_TRUE(lines_of(manager->session_lines("s1"), "exit").empty());
}

TEST_F(ProcessManagerTest, StopsReachTheWholeGroupEvenWhenTermIsIgnored) {
  // Shell and grandchild both ignore SIGTERM: only the group's SIGKILL ends them.
  const std::string stubborn = "trap '' TERM; sleep 1000 & echo $$ $!; wait";
  std::map<std::string, std::shared_ptr<Collector>> collectors;
  std::map<std::string, std::vector<int>> pids;
  for (const auto& [session, name] : std::vector<std::pair<std::string, std::string>>{
           {"a", "one"}, {"a", "two"}, {"b", "one"}, {"c", "one"}, {"c", "two"}}) {
    auto c = std::make_shared<Collector>();
    collectors[session + "/" + name] = c;
    start(session, name, stubborn, c);
    std::istringstream line(first_line(c));
    int shell = 0, grandchild = 0;
    line >> shell >> grandchild;
    ASSERT_GT(grandchild, 0);
    pids[session + "/" + name] = {shell, grandchild};
  }
  auto gone = [&](const std::string& key) {
    return eventually([&] { return process_gone(pids[key][0]) && process_gone(pids[key][1]); }, 2s);
  };
  auto alive = [&](const std::string& key) { return !process_gone(pids[key][0]) && !process_gone(pids[key][1]); };

  manager->stop_named_process("a", "one");
  EXPECT_TRUE(gone("a/one"));
  EXPECT_TRUE(alive("a/two"));

  manager->stop_all_processes("c");
  EXPECT_TRUE(gone("c/one"));
  EXPECT_TRUE(gone("c/two"));
  EXPECT_TRUE(alive("a/two"));
  EXPECT_TRUE(alive("b/one"));

  manager->shutdown_all();
  EXPECT_TRUE(gone("a/two"));
  EXPECT_TRUE(gone("b/one"));
  // Destruction joins every thread of every process.
  manager.reset();
  for (const auto& [key, c] : collectors) EXPECT_EQ(c.use_count(), 1) << key;
}

TEST_F(ProcessManagerTest, StartFailures) {
  auto c = std::make_shared<Collector>();
  start("s1", "dev", "echo $$; exec sleep 1000", c);
  const int pid = std::stoi(first_line(c));
  try {
    start("s1", "dev", "  \t ");
    FAIL() << "an empty command started";
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "invalid_operation");
    EXPECT_EQ(e.message(), "Empty startup command");
  }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));  // the old one was stopped first

  try {
    // The directory went away after it was opened.
    std::filesystem::create_directories(dir / "gone");
    const auto gone = open_logs_dir(dir / "gone");
    std::filesystem::remove(dir / "gone");
    manager->start_process("s1", "dev", "echo hi", dir.path(), 1, std::nullopt, std::nullopt, gone, {});
    FAIL() << "started without its log directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "internal");
    EXPECT_EQ(e.message(), "Failed to create log file: No such file or directory");
  }

  try {
    manager->start_process("s1", "web", "echo hi", dir / "missing", 1, std::nullopt, std::nullopt,
                           open_logs_dir(dir.path()), {});
    FAIL() << "started in a missing directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.code_name(), "internal");
    EXPECT_EQ(e.message(), "Failed to start process 'echo hi': No such file or directory");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "web.log"));
}

TEST_F(ProcessManagerTest, ALineThatIsNotUtf8IsRecordedLossilyAndTheProcessLivesOn) {
  // Far more output after the bad line than a pipe holds: a reader that stopped there would kill
  // the process with SIGPIPE.
  start("s1", "dev", "printf 'one\\n\\377\\ntwo\\n'; head -c 200000 /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_EQ(idle->recv(10s), "s1");
  const auto lines = manager->session_lines("s1");
  auto out = lines_of(lines, "stdout");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "one");
  EXPECT_EQ(out[1], "\xEF\xBF\xBD");
  EXPECT_EQ(out[2], "two");
  EXPECT_EQ(out[3].size(), 200000u);
  EXPECT_EQ(out[4], "end");
  EXPECT_TRUE(lines_of(lines, "exit").empty());
}

TEST_F(ProcessManagerTest, AddedLinesKeepTheNewestThousand) {
  EXPECT_TRUE(manager->session_lines("s1").empty());
  for (int i = 0; i < 1001; ++i) manager->add_log_line("s1", {"t", "init", "setup", std::to_string(i)});
  const auto lines = manager->session_lines("s1");
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front().line, "1");
  EXPECT_EQ(lines.back().line, "1000");
  EXPECT_EQ(lines.back().stream, "init");

  manager->clear_logs("s1");
  EXPECT_TRUE(manager->session_lines("s1").empty());
  manager->add_log_line("s1", {"t", "stdout", "dev", "again"});
  EXPECT_EQ(manager->session_lines("s1").size(), 1u);
}

TEST_F(ProcessManagerTest, RemovingExitLinesKeepsEveryOtherStreamInOrder) {
  for (const char* stream : {"stdout", "exit", "Exit", "exit ", "stderr", "exit"})
    manager->add_log_line("s1", {"t", stream, "dev", stream});
  manager->add_log_line("s2", {"t", "exit", "dev", "other session"});
  manager->remove_exit_lines("s1");
  manager->remove_exit_lines("unknown");
  EXPECT_THAT(lines_of(manager->session_lines("s1"), "stdout"), ElementsAre("stdout"));
  std::vector<std::string> streams;
  for (const auto& l : manager->session_lines("s1")) streams.push_back(l.stream);
  EXPECT_THAT(streams, ElementsAre("stdout", "Exit", "exit ", "stderr"));
  EXPECT_EQ(manager->session_lines("s2").size(), 1u);
}

TEST_F(ProcessManagerTest, ProcessNamesAndKeysOfSessions) {
  start("s1", "web", "exec sleep 1000");
  start("s1", "api", "exec sleep 1000");
  start("s2", "web", "exec sleep 1000");
  start("s3", "db", "exec sleep 1000");
  EXPECT_THAT(manager->process_names("s1"), ElementsAre("api", "web"));
  EXPECT_TRUE(manager->process_names("s").empty());
  auto keys = manager->process_keys({"s1", "s3", "nobody"});
  std::sort(keys.begin(), keys.end());
  using Key = std::pair<std::string, std::string>;
  EXPECT_THAT(keys, ElementsAre(Key{"s1", "api"}, Key{"s1", "web"}, Key{"s3", "db"}));
  manager->stop_all_processes("s1");
  EXPECT_TRUE(manager->process_names("s1").empty());
  EXPECT_THAT(manager->process_names("s2"), ElementsAre("web"));
}

// The logs directory lies in a worktree an agent writes: whatever it planted there must not lead
// a start to truncate, or hang on, a file of the user.
TEST(WorktreeLogsDirTest, MadeWhenMissingAndReusedAfterwards) {
  testing::TempDir dir;
  const auto logs = open_worktree_logs_dir(dir.path());
  EXPECT_EQ(logs.path, dir / ".vorn" / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".vorn" / "logs"));
  EXPECT_EQ(open_worktree_logs_dir(dir.path()).path, logs.path);
}

TEST(WorktreeLogsDirTest, LinkedComponentsAreRefused) {
  for (const std::string linked : {".vorn", "logs"}) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "wt" / ".vorn");
    const auto at = linked == ".vorn" ? dir / "wt" / ".vorn" : dir / "wt" / ".vorn" / "logs";
    std::filesystem::remove(at);
    std::filesystem::create_directory_symlink(dir / "home", at);
    try {
      open_worktree_logs_dir(dir / "wt");
      ADD_FAILURE() << linked << " followed";
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "internal");
      EXPECT_THAT(e.message(), ::testing::StartsWith("Failed to create logs directory: ")) << linked;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "home")) << linked;
  }
}

TEST_F(ProcessManagerTest, APlantedLogFileIsNeverTruncatedNorWaitedOn) {
  const auto logs = open_logs_dir(dir.path());
  std::filesystem::create_directories(dir / "home");
  const auto bashrc = dir / "home" / ".bashrc";
  {
    std::ofstream(bashrc) << "user's own\n";
  }
  std::filesystem::create_symlink(bashrc, dir / "web.log");
  std::filesystem::create_hard_link(bashrc, dir / "api.log");
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  // A FIFO with a reader opens at once, and must still be refused.
  ASSERT_EQ(::mkfifo((dir / "read.log").c_str(), 0600), 0);
  const int reader = ::open((dir / "read.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string name : {"web", "api", "pipe", "read"}) {
    try {
      manager->start_process("s1", name, "echo planted", dir.path(), 1, std::nullopt, std::nullopt, logs, {});
      ADD_FAILURE() << name << " started";
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "internal");
      EXPECT_THAT(e.message(), ::testing::StartsWith("Failed to create log file: ")) << name;
    }
  }
  ::close(reader);
  EXPECT_EQ(read_file(bashrc), "user's own\n");
  EXPECT_TRUE(manager->process_names("s1").empty());

  // A plain file of its own is taken and emptied.
  {
    std::ofstream(dir / "dev.log") << "old run\n";
  }
  auto c = std::make_shared<Collector>();
  manager->start_process("s1", "dev", "echo fresh", dir.path(), 1, std::nullopt, std::nullopt, logs, sender_to(c));
  EXPECT_TRUE(eventually([&] { return read_file(dir / "dev.log").find("[stdout] fresh") != std::string::npos; }));
  EXPECT_EQ(read_file(dir / "dev.log").find("old run"), std::string::npos);
}

TEST_F(ProcessManagerTest, TheIdleReceiverIsHandedOutOnce) {
  EXPECT_TRUE(idle.has_value());
  EXPECT_FALSE(manager->take_session_idle_rx().has_value());
}

TEST(LogLineTest, SerialisesItsKeysInOrder) {
  EXPECT_EQ(codec::to_json_text(LogLine{"2026-01-01T00:00:00.123+00:00", "stdout", "dev", "hi"}),
            R"({"timestamp":"2026-01-01T00:00:00.123+00:00","stream":"stdout","command_name":"dev","line":"hi"})");
}

TEST(SlugifyTest, FileNamesOfProcessNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dev Server", "dev-server"},
      {"--:dev::--", "dev"},
      {"run_tests", "run_tests"},
      {"a  //  b", "a-b"},
      {"Ünïcode Näme 12", "Ünïcode-näme-12"},
      {"../../etc/passwd", "etc-passwd"},
      {"!!!", ""},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
}

}  // namespace
}  // namespace vornelith::process
