// The worktree files a checkpoint meets that the user's development tools make, through the
// started program: a log appended every millisecond while checkpoints are taken, a sparse file far
// over the blob limit, and directories nested 2,000 deep; each checkpoint answers, and a refusal
// names the path. An agent's conversation too large to keep whole: the checkpoint is taken and
// says what of it was left out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/native_history.hpp"
#include "ruzorivuv/recording_codec.hpp"
#include "support/memory_bound.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

Json checkpoint_request(const Session& session, const std::string& title) {
  return {{"session_id", session.id}, {"title", title}};
}

TEST(CheckpointFilesRoad, GrowingHugeAndDeepFilesGetAnAnswerNamingThePath) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
  Remote& remote = device.remote();

  // A development server's log, appended every millisecond: all five checkpoints are taken.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::ofstream out(session.worktree / "server.log", std::ios::binary | std::ios::app);
    for (int line = 0; !stop; ++line) {
      out << "request " << line << " " << std::string(200, 'x') << "\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 5; ++round) {
    fs::atomic_write(session.worktree / "work.txt", std::to_string(round) + "\n");
    EXPECT_EQ(remote.failure("create_session_checkpoint", checkpoint_request(session, "round " + std::to_string(round))),
              "")
        << "round " << round;
  }
  stop = true;
  server.join();

  // A sparse file of 100 GB: refused at once, by name.
  const stdfs::path huge = session.worktree / "huge.bin";
  { std::ofstream(huge, std::ios::binary); }
  ASSERT_EQ(::truncate(huge.c_str(), off_t{100} << 30), 0);
  fs::atomic_write(session.worktree / "work.txt", "huge\n");
  std::string refused = remote.failure("create_session_checkpoint", checkpoint_request(session, "huge"));
  EXPECT_NE(refused.find("huge.bin (102400 MiB)"), std::string::npos) << refused;
  stdfs::remove(huge);

  // Directories nested 2,000 deep (made through descriptors): the checkpoint and the status name
  // the directory where they stop.
  {
    int fd = ::open(session.worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int depth = 0; depth < 2000 && fd >= 0; ++depth) {
      ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0) << depth;
      int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  refused = remote.failure("create_session_checkpoint", checkpoint_request(session, "deep"));
  EXPECT_NE(refused.find("the directory deep/deep/deep/"), std::string::npos) << refused.substr(0, 300);
  EXPECT_NE(refused.find("is nested deeper than 99 directories"), std::string::npos) << refused.substr(0, 300);
  const std::string status = remote.failure("get_workspace_status", {{"session_id", session.id}});
  EXPECT_NE(status.find("is nested deeper than 99 directories"), std::string::npos) << status.substr(0, 300);
  ProcessOptions rm;
  rm.argv = {"rm", "-rf", (session.worktree / "deep").string()};
  ASSERT_TRUE(run_process(rm).success());
  EXPECT_EQ(remote.failure("create_session_checkpoint", checkpoint_request(session, "after")), "");
}

// Many new files at once, some under line-ending attributes, checkpointed by the started program
// for a session of its own and for a sandboxed one: each checkpoint's tree is what git add -A
// stages, and the own session's blobs went into one pack that git verifies.
class CheckpointManyFilesRoad : public SandboxedProgramTest {
 protected:
  CheckpointManyFilesRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}
};

TEST_P(CheckpointManyFilesRoad, ManyNewFilesAreStagedAsGitStagesThem) {
  start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  auto store = store_of(device);
  ASSERT_TRUE(store);
  const stdfs::path git_dir = stdfs::is_directory(*store / ".git") ? *store / ".git" : *store;
  // A session's objects lie in its own directory.
  stdfs::path packs;
  auto idx_files = [&] {
    std::set<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(packs, ec))
      if (e.path().extension() == ".idx") out.insert(e.path());
    return out;
  };
  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "its own");
    Session session = create_session(device, project, sandboxed);
    ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
    packs = store_refs::session_objects_place(stdfs::canonical(git_dir), short_sid_for_session_id(session.id)) / "pack";
    for (int d = 0; d < 15; ++d) stdfs::create_directories(session.worktree / ("d" + std::to_string(d)));
    for (int i = 0; i < 1500; ++i)
      fs::atomic_write(session.worktree / ("d" + std::to_string(i % 15)) / ("f" + std::to_string(i) + ".txt"),
                       "line " + std::to_string(i) + "\r\n");
    fs::atomic_write(session.worktree / "d3" / ".gitattributes", "*.txt text\n");
    const auto before = idx_files();
    ASSERT_EQ(device.remote().failure("create_session_checkpoint", checkpoint_request(session, "many")), "");
    // git add -A of the same worktree, on a copy of the index as the checkpoint left it, stages
    // nothing more.
    const stdfs::path copy = dir / ("index-" + std::to_string(sandboxed));
    std::string index = device.git_ok({"rev-parse", "--path-format=absolute", "--git-path", "index"}, session.worktree);
    while (!index.empty() && index.back() == '\n') index.pop_back();
    stdfs::copy_file(index, copy);
    ProcessOptions add;
    add.argv = {"git", "-C", session.worktree.string(), "add", "-A"};
    add.env = device.env();
    add.env["GIT_INDEX_FILE"] = copy.string();
    add.timeout = std::chrono::seconds(120);
    ASSERT_TRUE(run_process(add).success());
    ProcessOptions tree = add;
    tree.argv = {"git", "-C", session.worktree.string(), "write-tree"};
    auto written = run_process(tree);
    ASSERT_TRUE(written.success()) << written.err;
    EXPECT_EQ(device.git_ok({"rev-parse", "HEAD^{tree}"}, session.worktree), written.out);
    EXPECT_EQ(device.git_ok({"cat-file", "blob", "HEAD:d3/f3.txt"}, session.worktree), "line 3\n");
    EXPECT_EQ(device.git_ok({"cat-file", "blob", "HEAD:d4/f4.txt"}, session.worktree), "line 4\r\n");
    auto after = idx_files();
    for (const auto& p : before) after.erase(p);
    if (!sandboxed) {
      ASSERT_EQ(after.size(), 1u);
      auto verified = device.git({"verify-pack", after.begin()->string()}, session.worktree);
      EXPECT_TRUE(verified.success()) << verified.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, CheckpointManyFilesRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

// An OpenCode session whose `opencode export` never ends, of the user's own and sandboxed: the
// user's checkpoint is taken once the export's limit passed, with the worktree's files; its answer
// and the session's log say the conversation was not kept and why; the export and what it started
// in a session of its own are ended. A restore, which cannot go on without the conversation, waits
// for an export slower than the checkpoint's limit.
class CheckpointHistoryRoad : public SandboxedProgramTest {
 protected:
  CheckpointHistoryRoad() : SandboxedProgramTest("the sandbox cannot be tried") {}
};

// A file of /proc, "" when it cannot be read (its process gone meanwhile).
std::string proc_text(const stdfs::path& file) {
  const fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[4096];
  for (ssize_t n; fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Whether a process runs whose command line is exactly `argv` (a zombie counts as ended).
bool runs(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& arg : argv) wanted += arg + '\0';
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    if (proc_text(entry.path() / "cmdline") != wanted) continue;
    const std::string stat = proc_text(entry.path() / "stat");
    if (!stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z") return true;
  }
  return false;
}

TEST_P(CheckpointHistoryRoad, AnExportThatNeverEndsLeavesTheCheckpointStanding) {
  start();
  // OpenCode as far as a session needs it; its export hangs while "hang" lies beside it.
  const stdfs::path opencode = dir / "tools" / "opencode-1.0" / "opencode";
  stdfs::create_directories(opencode.parent_path());
  const std::string own = "86" + std::to_string(::getpid() % 1000 + 1000);
  const std::vector<std::string> export_sleep = {"sleep", own + "1"}, detached_sleep = {"sleep", own + "2"};
  fs::atomic_write(opencode,
                   "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  export)\n"
                   "    if [ -e \"$(dirname \"$0\")/hang\" ]; then\n"
                   "      setsid sleep " + detached_sleep[1] + " </dev/null >/dev/null 2>&1 &\n"
                   "      exec sleep " + export_sleep[1] + "\n"
                   "    fi\n"
                   "    if [ -e \"$(dirname \"$0\")/slow\" ]; then sleep " + std::to_string(pty::kHistoryExportLimit.count() + 2) + "; fi\n"
                   "    echo \"{\\\"info\\\":{\\\"id\\\":\\\"$2\\\"},\\\"messages\\\":[]}\" ;;\n"
                   "  --version) echo 1.0.0 ;;\n"
                   "esac\n"
                   "exit 0\n",
                   0755);
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  auto& remote = device.remote();
  const std::string config = create_agent_config(device, "OpenCode", "opencode", opencode);
  for (const bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed ? "sandboxed" : "its own");
    stdfs::remove(opencode.parent_path() / "hang");
    Session session = create_session(device, project, sandboxed, config);
    ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;
    fs::atomic_write(session.worktree / "work.txt", "kept\n");
    fs::atomic_write(opencode.parent_path() / "hang", "");
    Json answer;
    ASSERT_NO_THROW(answer = remote.call("create_session_checkpoint", checkpoint_request(session, "with a hung export")))
        << device.log().substr(0, 4000);
    EXPECT_EQ(device.git_ok({"show", "HEAD:work.txt"}, session.worktree), "kept\n");
    EXPECT_EQ(device.git_ok({"rev-parse", "HEAD"}, session.worktree), answer.value("id", "") + "\n");
    const std::string said = answer.value("historyNotKept", "");
    EXPECT_THAT(said, ::testing::StartsWith("The agent's conversation was not kept in the checkpoint: run opencode "
                                            "[\"export\", "));
    EXPECT_THAT(said, ::testing::HasSubstr("]: no exit within 10 s"));
    bool logged = false;
    for (const auto& line : remote.call("get_session_logs", {{"session_id", session.id}}))
      logged = logged || line.value("line", "") == said;
    EXPECT_TRUE(logged) << "the session's log does not say it";
    EXPECT_TRUE(eventually([&] { return !runs(export_sleep) && !runs(detached_sleep); }, std::chrono::seconds(30)))
        << "the export or what it started still runs";

    stdfs::remove(opencode.parent_path() / "hang");
    fs::atomic_write(opencode.parent_path() / "slow", "");
    fs::atomic_write(session.worktree / "work.txt", "changed since\n");
    EXPECT_EQ(remote.failure("restore_session_checkpoint", {{"session_id", session.id}, {"checkpoint_id", answer.value("id", "")}}),
              "");
    stdfs::remove(opencode.parent_path() / "slow");
    EXPECT_EQ(fs::read_file(session.worktree / "work.txt"), "kept\n");
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, CheckpointHistoryRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

// Writes `size` bytes of conversation lines of about 200 bytes each to `out`.
void write_lines(std::ofstream& out, uint64_t size) {
  std::string block;
  for (int n = 0; block.size() < (1u << 20); ++n)
    block += "{\"type\":\"assistant\",\"n\":" + std::to_string(n) + ",\"text\":\"" + std::string(160, 'w') + "\"}\n";
  for (uint64_t written = 0; written < size;) {
    const uint64_t n = std::min<uint64_t>(block.size(), size - written);
    const std::string_view piece(block.data(), static_cast<size_t>(n));
    // Whole lines only: a piece that would end mid-line ends at its last line feed.
    const size_t end = n == block.size() ? piece.size() : piece.rfind('\n') + 1;
    out.write(piece.data(), static_cast<std::streamsize>(end));
    written += end == 0 ? size : end;
  }
}

// The agent's conversation (Claude Code's file of the session) at 150 MiB in one line between
// ordinary ones, at 300 MiB of ordinary lines, and at 150 MiB of ordinary lines: every checkpoint
// is taken; the first two say what of the conversation they left out (the long line; all past
// the 256 MiB kept) naming the file and its size, as the session's log does, and the stored
// history holds the rest; the last is stored whole and says nothing. The program grows by less
// than a conversation's size meanwhile: it reads it in parts.
TEST(CheckpointFilesRoad, AConversationTooLargeToKeepWholeLeavesTheCheckpointStandingAndSaysWhatWasLeftOut) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Remote& remote = device.remote();
  Json config = remote.call("create_agent_config", {{"config", {{"name", "Claude"},
                                                                {"agent_type", "claude-code"},
                                                                {"executable_path", write_agent_script(dir.path()).string()},
                                                                {"args", Json::array()}}}});
  Json created = remote.call("create_session", {{"request", {{"agent_config_id", config["id"]},
                                                             {"environment_id", project.environment_id}}}});
  const std::string sid = created["id"].get<std::string>();
  const stdfs::path worktree = remote.call("ensure_session_worktree", {{"session_id", sid}}).get<std::string>();
  std::string conversation = created.value("cli_session_id", "");
  if (conversation.empty()) conversation = short_sid_for_session_id(sid);
  const stdfs::path file =
      device.home() / ".claude/projects" / pty::encode_claude_project_dir(worktree) / (conversation + ".jsonl");
  stdfs::create_directories(file.parent_path());
  const stdfs::path stored = worktree.parent_path().parent_path() / "session-state" / worktree.filename() / "agent-history";

  constexpr uint64_t kMiB = 1u << 20;
  const long before_kib = status_kib(device.pid(), "VmRSS:");
  struct Case {
    const char* name;
    std::function<void(std::ofstream&)> write;
    std::vector<std::string> said;  // in the answer's historyNotKept; none: the key is absent
  };
  const Case cases[] = {
      {"a line of 150 MiB",
       [](std::ofstream& out) {
         write_lines(out, kMiB);
         out << std::string(150 * kMiB, 'x') << "\n";
         write_lines(out, kMiB);
       },
       {"1 line longer than the 100.0 MiB", "was left out"}},
      {"300 MiB of ordinary lines", [](std::ofstream& out) { write_lines(out, 300 * kMiB); },
       {"everything from byte", "past the 256.0 MiB"}},
      {"150 MiB of ordinary lines", [](std::ofstream& out) { write_lines(out, 150 * kMiB); }, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      c.write(out);
    }
    const uint64_t size = stdfs::file_size(file);
    fs::atomic_write(worktree / "work.txt", "round " + std::to_string(++round) + "\n");
    Json answer;
    ASSERT_NO_THROW(answer = remote.call("create_session_checkpoint",
                                         {{"session_id", sid}, {"title", c.name}, {"description", c.name}}))
        << device.log().substr(0, 2000);
    // Read in parts: the program never held the conversation whole.
    EXPECT_LT((status_kib(device.pid(), "VmHWM:") - before_kib) * 1024, testing::kMemoryGrowthBound);
    uint64_t kept = 0;
    for (const auto& chunk : stdfs::directory_iterator(stored))
      ruzorivuv::recording_codec::decode_payload_blob_to(fs::read_file(chunk.path()), 400 * kMiB, [&](std::string_view piece) {
        kept += piece.size();
        return true;
      });
    if (c.said.empty()) {
      EXPECT_FALSE(answer.contains("historyNotKept")) << answer.dump();
      EXPECT_EQ(kept, size) << "the conversation is not stored whole";
      continue;
    }
    const std::string text = answer.value("historyNotKept", "");
    EXPECT_THAT(text, ::testing::HasSubstr(file.string() + " (" + std::to_string(size) + " bytes)"));
    for (const auto& part : c.said) EXPECT_THAT(text, ::testing::HasSubstr(part));
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 256 * kMiB);
    EXPECT_LT(kept, size);
    bool logged = false;
    for (const auto& line : remote.call("get_session_logs", {{"session_id", sid}}))
      logged = logged || line.value("line", "") == text;
    EXPECT_TRUE(logged) << "the session's log does not say it";
  }
}

// The store home on a small file system of the program's own, filled by the test to a little less
// each time: a checkpoint either answers with a commit that is now the line's tip, its parent the
// tip before, or fails, the line's tip where it was. Once space is free again the next checkpoint
// stands on the last that answered.
TEST(CheckpointDiskFull, ACheckpointThatFailsLeavesTheLineWhereItWas) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  Device device(dir / "device");
  device.add_git_config(origin.rewrite());
  device.small_store_disk = 24u << 20;
  // Where no user and mount namespace can be made, the start fails saying which step could not.
  device.start();
  Project project = set_up_project(device, origin, write_agent_script(dir.path()));
  Session session = create_session(device, project);
  const stdfs::path worktree = device.seen(session.worktree);
  ASSERT_TRUE(stdfs::is_directory(worktree)) << worktree;
  auto rev = [&](const std::vector<std::string>& what) {
    std::vector<std::string> args{"-C", session.worktree.string(), "rev-parse"};
    args.insert(args.end(), what.begin(), what.end());
    auto r = device.git_seen(args, dir.path());
    EXPECT_TRUE(r.success()) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  // The session's line, which HEAD names.
  const std::string line = rev({"--symbolic-full-name", "HEAD"});
  ASSERT_NE(line.find("/lines/"), std::string::npos) << line;
  auto tip = [&] { return rev({line}); };
  auto parent_of = [&](const std::string& commit) { return rev({commit + "^"}); };
  const stdfs::path disk = device.seen(device.store_home());
  const stdfs::path filler = disk / "filler";
  // Fills the disk, then frees `left` bytes of it.
  auto leave_free = [&](uint64_t left) {
    fs::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    const std::string block(1 << 16, 'f');
    for (size_t chunk = block.size(); chunk > 0;) {
      if (::write(fd.get(), block.data(), chunk) < 0) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        chunk /= 2;
      }
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    const off_t size = st.st_size > static_cast<off_t>(left) ? st.st_size - static_cast<off_t>(left) : 0;
    ASSERT_EQ(::ftruncate(fd.get(), size), 0) << std::strerror(errno);
  };

  Remote& remote = device.remote();
  std::string last = tip();
  int failed = 0, answered = 0;
  for (uint64_t left = 192u << 10;; left -= 4u << 10) {
    SCOPED_TRACE("bytes left free: " + std::to_string(left));
    stdfs::remove(filler);
    fs::atomic_write(worktree / "note.txt", "round with " + std::to_string(left) + " bytes free\n");
    fs::atomic_write(worktree / ("data-" + std::to_string(left) + ".txt"), std::string(6000, static_cast<char>('a' + left % 26)));
    leave_free(left);
    const uint64_t id = remote.send("create_session_checkpoint", {{"session_id", session.id},
                                                                  {"title", "at " + std::to_string(left)},
                                                                  {"description", "a disk nearly full"}});
    std::optional<Json> answer = remote.answer_by(id, std::chrono::steady_clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(answer) << device.log();
    const std::string now = tip();
    if (answer->contains("error")) {
      ++failed;
      EXPECT_FALSE((*answer)["error"].dump().empty());
      EXPECT_EQ(now, last) << "a failed checkpoint moved the line: " << answer->dump();
    } else {
      ++answered;
      const std::string made = (*answer)["result"].value("id", "");
      EXPECT_EQ(now, made) << answer->dump();
      EXPECT_EQ(parent_of(now), last) << answer->dump();
    }
    last = now;
    if (left == 0) break;
  }
  EXPECT_GT(failed, 0) << "no checkpoint met the full disk";
  EXPECT_GT(answered, 0) << "no checkpoint had the room it needs";

  // Room again: the next checkpoint stands on the line as it was left.
  stdfs::remove(filler);
  fs::atomic_write(worktree / "note.txt", "room again\n");
  const Json again = remote.call("create_session_checkpoint",
                                 {{"session_id", session.id}, {"title", "room again"}, {"description", "freed"}});
  EXPECT_EQ(tip(), again.value("id", ""));
  EXPECT_EQ(parent_of(tip()), last);
  device.stop();
}

}  // namespace
}  // namespace vornelith::testing::e2e
