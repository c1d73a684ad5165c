// The manual checkpoint and its proposed title through the command table (and the command bodies
// where a test swaps the terminals in), over a real store worktree of a session whose project has
// a local bare origin; a fake `claude` on PATH writes the titles.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "session_command_fixture.hpp"
#include "commands/session_checkpoints.hpp"
#include "pty/claude_conversations.hpp"
#include "pty/line_capture.hpp"
#include "ruzorivuv/session_create.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/manager.hpp"
#include "ruzorivuv/lines.hpp"
#include "ruzorivuv/payload_writers.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "support/log_capture.hpp"
#include "support/outside_sandbox.hpp"
#include "workspace/checkpoints.hpp"

namespace vornelith::testing {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;
using Mode = ScriptedTerminals::Mode;

class CheckpointCreateCommandsTest : public SessionCommandTest {
 protected:
  void SetUp() override {
    WorkspaceSessionTest::SetUp();
    // The first checkpoint brings the attributes fence into the line.
    write_file(worktree / "a.txt", "one\n");
    workspace::ruzorivuv_create_checkpoint(worktree, session_id, "first", std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt);
    drain();
  }
  stdfs::path state_dir() { return ruzorivuv::vorn::session_state_dir_for_worktree(worktree); }
  std::map<std::string, std::string> state_files() {
    std::error_code ec;
    return stdfs::exists(state_dir(), ec) ? dir_files(state_dir()) : std::map<std::string, std::string>{};
  }
  // Agent and terminal histories both there to capture, and older copies of both in the payload.
  void histories_to_capture() {
    ruzorivuv::vorn::replace_agent_history(worktree, "{\"old\":\"agent\"}\n");
    ruzorivuv::vorn::replace_terminal_history(worktree, "{\"old\":\"terminal\"}\n");
    const auto conversation = manager->get_session(session_id)->cli_session_id;
    write_file(*pty::claude_history_path(worktree, conversation), "{\"type\":\"user\"}\n");
    write_file(pty::line_capture::history_path(*app.data_dir, session_id), "{\"line\":\"$ make\"}\n");
  }
};

TEST_F(CheckpointCreateCommandsTest, TitlesAreTrimmedAndABlankOneTouchesNothing) {
  write_file(worktree / "a.txt", "two\n");
  const std::string head = head_of(worktree);
  const auto files = state_files();
  for (const char* blank : {"", " \t \n"}) {
    EXPECT_EQ(failure_of([&] { call("create_session_checkpoint", {{"title", blank}}); }),
              "internal: create_session_checkpoint: title must not be empty");
  }
  EXPECT_EQ(head_of(worktree), head);
  EXPECT_EQ(state_files(), files);
  EXPECT_TRUE(drain().empty());

  // Without a recording: no time trailer; a blank description is no description.
  auto row = call("create_session_checkpoint", {{"title", "  Two  "}, {"description", " \t"}});
  EXPECT_EQ(row["title"], "Two");
  EXPECT_TRUE(row["description"].is_null());
  EXPECT_TRUE(row["dvr_time_ms"].is_null());
  EXPECT_EQ(message_and_author(row["id"]).first, "Two\n\nVornelith-Kind: manual\n");
  // No provider token for the project: the push is skipped, the checkpoint and event stand.
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "session:checkpoint_created");
  EXPECT_EQ(Json::parse(items[0].payload_json), (Json{{"sessionId", session_id}, {"checkpointId", row["id"]}}));
  EXPECT_EQ(head_of(worktree), row["id"]);

  // With a recording started in the past: the elapsed time as the last trailer.
  write_file(pty::recording::live_tape_path(*app.data_dir / "recordings", session_id),
             "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":1700000000}\n[0.5,\"o\",\"hi\"]\n");
  write_file(worktree / "a.txt", "three\n");
  row = call("create_session_checkpoint", {{"title", "Three"}, {"description", "  Why it changed \n"}});
  ASSERT_TRUE(row["dvr_time_ms"].is_number_integer()) << row.dump();
  const int64_t dvr = row["dvr_time_ms"];
  EXPECT_GT(dvr, int64_t{1000} * (1765000000 - 1700000000));
  EXPECT_EQ(message_and_author(row["id"]).first,
            fmt::format("Three\n\nWhy it changed\n\nVornelith-Kind: manual\nVornelith-Dvr-Time-Ms: {}\n", dvr));
  EXPECT_EQ(row["description"], "Why it changed");
}

TEST_F(CheckpointCreateCommandsTest, AFailedStepPutsEveryEarlierCaptureBack) {
  histories_to_capture();
  write_file(worktree / "a.txt", "two\n");
  terminals->record_output("taped output");
  ASSERT_TRUE(terminals->wait_tape_has_output("taped output"));
  const std::string head = head_of(worktree);

  // The terminal history cannot be captured: a file stands where its directory goes. The agent
  // history captured before it goes back.
  {
    const auto before = state_files();
    const auto blocker = state_dir() / "terminal-history";
    stdfs::remove_all(blocker);
    write_file(blocker, "not a directory");
    const auto blocked = state_files();
    const auto failure = failure_of([&] {
      commands::sessions::create_session_checkpoint_with(app, session_id, "T", std::nullopt, ports);
    });
    EXPECT_TRUE(failure.starts_with("internal: ruzorivuv terminal history ")) << failure;
    EXPECT_EQ(state_files(), blocked);
    stdfs::remove(blocker);
    ruzorivuv::vorn::replace_terminal_history(worktree, "{\"old\":\"terminal\"}\n");
    EXPECT_EQ(state_files(), before);
  }
  // The recording writer fails to hand its tape over: both histories go back.
  {
    const auto before = state_files();
    terminals->set_mode(Mode::FailRotation);
    const auto failure = failure_of([&] {
      commands::sessions::create_session_checkpoint_with(app, session_id, "T", std::nullopt, ports);
    });
    EXPECT_TRUE(failure.starts_with("internal: capture_recording_bytes: writer failed to rotate recording")) << failure;
    EXPECT_EQ(state_files(), before);
    terminals->set_mode(Mode::Answer);
  }
  // The commit finds nothing to record: the taped bytes return to the writer and the histories
  // to what they were.
  {
    write_file(worktree / "a.txt", "one\n");
    const auto before = state_files();
    const auto failure = failure_of([&] {
      commands::sessions::create_session_checkpoint_with(app, session_id, "T", std::nullopt, ports);
    });
    EXPECT_EQ(failure, "invalid_operation: " + std::string(workspace::kNoChangesToCapture));
    EXPECT_EQ(state_files(), before);
    EXPECT_EQ(terminals->restored().size(), 1u);
    EXPECT_TRUE(terminals->wait_tape_has_output("taped output"));
  }
  EXPECT_EQ(head_of(worktree), head);
  EXPECT_TRUE(pushes.empty());
  EXPECT_TRUE(drain().empty());

  // Nothing in the way: every capture lands in the checkpoint's payload.
  write_file(worktree / "a.txt", "two\n");
  const auto row = commands::sessions::create_session_checkpoint_with(app, session_id, "T", std::nullopt, ports);
  EXPECT_EQ(head_of(worktree), row.id);
  EXPECT_EQ(pushes, std::vector<std::string>{session_id + " create_session_checkpoint"});
  EXPECT_FALSE(state_files().empty());
}

// The agent's conversation cannot be read (a directory stands where its file goes): the checkpoint
// is taken with the files and the terminal's history, the payload keeps the conversation's earlier
// copy, and the answer and the session's log say that the conversation was not kept and why.
TEST_F(CheckpointCreateCommandsTest, AConversationThatCannotBeReadLeavesTheCheckpointStanding) {
  histories_to_capture();
  const auto conversation = *pty::claude_history_path(worktree, manager->get_session(session_id)->cli_session_id);
  stdfs::remove(conversation);
  stdfs::create_directories(conversation);
  write_file(worktree / "a.txt", "two\n");
  const Json answer = call("create_session_checkpoint", {{"title", "Kept"}});
  EXPECT_EQ(head_of(worktree), answer["id"]);
  const std::string said = answer.value("historyNotKept", "");
  EXPECT_TRUE(said.starts_with("The agent's conversation was not kept in the checkpoint: ")) << answer.dump();
  EXPECT_NE(said.find("Claude Code history"), std::string::npos) << said;
  const auto files = state_files();
  bool old_agent = false, new_terminal = false;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("agent-history")) old_agent = old_agent || bytes.find("\"old\":\"agent\"") != std::string::npos;
    if (name.starts_with("terminal-history")) new_terminal = new_terminal || bytes.find("$ make") != std::string::npos;
  }
  EXPECT_TRUE(old_agent && new_terminal) << ::testing::PrintToString(files);
  bool logged = false;
  for (const auto& item : drain()) logged = logged || (item.name.starts_with("session:log") && item.payload_json.find(said.substr(0, 40)) != std::string::npos);
  EXPECT_TRUE(logged);
}

// The disk refuses the tape's writes for a while: the terminal goes on, the next checkpoint says
// what its recording lacks, and what is printed once writes succeed is recorded again.
TEST_F(CheckpointCreateCommandsTest, AFailedRecordingWriteIsNamedByTheNextCheckpointAndRecordingResumes) {
  terminals->set_writes_fail(true);
  const uint64_t before = terminals->handled();
  terminals->record_output("lost output");
  // Flushed when the writer is idle a few milliseconds: the write fails then.
  for (int i = 0; i < 5000 && terminals->handled() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(terminals->handled(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  terminals->set_writes_fail(false);
  terminals->record_output("kept output");
  ASSERT_TRUE(terminals->wait_tape_has_output("kept output")) << "the recording did not resume";
  const std::string tape = ScriptedTerminals::read(terminals->tape_path());
  EXPECT_EQ(tape.find(ScriptedTerminals::on_tape("lost output")), std::string::npos);
  write_file(worktree / "a.txt", "two\n");
  std::string unrecorded;
  commands::sessions::create_session_checkpoint_with(app, session_id, "T", std::nullopt, ports, &unrecorded);
  EXPECT_NE(unrecorded.find("bytes of the terminal's recording could not be written: write: No space left on device"),
            std::string::npos)
      << unrecorded;
  // Named once.
  terminals->record_output("more output");
  ASSERT_TRUE(terminals->wait_tape_has_output("more output"));
  write_file(worktree / "a.txt", "three\n");
  commands::sessions::create_session_checkpoint_with(app, session_id, "T2", std::nullopt, ports, &unrecorded);
  EXPECT_EQ(unrecorded, "");
}

TEST_F(CheckpointCreateCommandsTest, AReviewOnlySessionListsNothingAndRefusesTheRest) {
  // The worktree stands on the session's review ref.
  const std::string head = head_of(worktree);
  const std::string review = ruzorivuv::worktree::review_ref_name(sid);
  ASSERT_TRUE(git({"-C", worktree.string(), "update-ref", review, head}, {{"VORNELITH_GIT_SHIM_INVOKED", "1"}}).success());
  write_file(store / "worktrees" / sid / "HEAD", "ref: " + review + "\n");
  write_file(worktree / "a.txt", "two\n");
  const auto files = state_files();
  const std::string refused =
      "invalid_operation: This is a review-only pull request session. Checkpoints are not available until the work "
      "is opened as a full session.";
  EXPECT_EQ(call("list_session_checkpoints", Json::object()), Json::array());
  EXPECT_EQ(fails("get_checkpoint_diff_summary", {{"checkpoint_id", head}}), refused);
  EXPECT_EQ(fails("create_session_checkpoint", {{"title", "T"}}), refused);
  EXPECT_EQ(state_files(), files);
  EXPECT_EQ(head_of(worktree), head);
  EXPECT_TRUE(drain().empty());
}

// A fake `claude` that records its arguments and standard input, then runs `body`.
class TitleCommandTest : public CheckpointCreateCommandsTest {
 protected:
  void SetUp() override {
    CheckpointCreateCommandsTest::SetUp();
    stdfs::create_directories(root / "bin");
    env.set("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    env.set("VORNELITH_GIT_SHIM_INVOKED", std::nullopt);
  }
  void fake_claude(const std::string& body) {
    const std::string rec = (root / "rec").string();
    const auto p = root / "bin/claude";
    write_file(p, "#!/bin/sh\nmkdir -p '" + rec + "'\necho $$ > '" + rec + "/pid'\n" +
                      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + rec + "/args'\n" + "cat > '" + rec +
                      "/stdin'\n" + body);
    stdfs::permissions(p, stdfs::perms(0755));
  }
  Json title() { return call("generate_checkpoint_title", Json::object()); }
  ScopedEnv env;
};

TEST_F(TitleCommandTest, RepliesBecomeTitlesOrNothing) {
  struct Case {
    std::string body;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"printf 'title: lower case\\n'\n", {{"title", "lower case"}, {"description", ""}}},
      {"printf 'TITLE: first\\nDESCRIPTION: d\\nTITLE: second\\n'\n", {{"title", "second"}, {"description", "d"}}},
      {"printf 'TITLE: gone\\nTITLE:   \\n'\n", nullptr},
      {"printf 'TITLE: fine\\n'; echo 'rate limited' >&2; exit 1\n", nullptr},
  };
  for (const auto& c : cases) {
    fake_claude(c.body);
    EXPECT_EQ(title(), c.expected) << c.body;
  }
  LogCapture log;
  fake_claude("printf 'TITLE: fine\\n'; echo 'rate limited' >&2; exit 1\n");
  EXPECT_TRUE(title().is_null());
  EXPECT_TRUE(log.contains("generate_checkpoint_title fell back to none: agent process exited non-zero (1): rate limited"));

  // A session of another agent runs nothing.
  auto r = request(project_id, "cfg-codex");
  r.session_id = "00000000-0000-4000-8000-0000000000c0";
  const auto codex = manager->create_session_inner(r).id;
  EXPECT_TRUE(commands::command_table().call(app, "generate_checkpoint_title", {{"session_id", codex}}).is_null());
  EXPECT_TRUE(log.contains("fell back to none: agent type \"codex\" not supported for title generation"));
  // Unknown sessions and a state without a session manager: nothing, silently.
  EXPECT_TRUE(commands::command_table().call(app, "generate_checkpoint_title", {{"session_id", "nope"}}).is_null());
  state::AppState empty;
  EXPECT_TRUE(commands::command_table().call(empty, "generate_checkpoint_title", {{"session_id", "x"}}).is_null());
}

TEST_F(TitleCommandTest, TheDiffIsCutAndGoesOnlyToStandardInput) {
  fake_claude("printf 'TITLE: Big\\n'\n");
  write_file(worktree / "a.txt", std::string(40000, 'x') + "\n");
  write_file(worktree / ".vorn" / "secret", "never in the prompt\n");
  const std::string full = git_ok(worktree, {"diff", "HEAD", "--", ".", ":(exclude).vorn", ":(exclude).vorn/**"});
  ASSERT_GT(full.size(), 32768u);
  EXPECT_EQ(title(), (Json{{"title", "Big"}, {"description", ""}}));

  const std::string stdin_text = read_file(root / "rec/stdin");
  const std::string marker = "Diff to summarize:\n";
  const auto at = stdin_text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string diff = stdin_text.substr(at + marker.size(), stdin_text.size() - at - marker.size() - 1);
  EXPECT_EQ(diff, full.substr(0, 32768) + "\n... (diff truncated for title generation)\n");
  EXPECT_NE(stdin_text.find("(no recent conversation)"), std::string::npos);
  EXPECT_EQ(stdin_text.find("never in the prompt"), std::string::npos);
  EXPECT_EQ(read_file(root / "rec/args"), std::string("-p\0--model\0claude-haiku-4-5\0", 28));
}

TEST_F(TitleCommandTest, ARunPastTheLimitIsKilledAndGivesNothing) {
  fake_claude("exec sleep 60\n");
  agents::title_gen::TitleRunOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(commands::sessions::generate_checkpoint_title_for_state(app, session_id, options), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const pid_t pid = std::stoi(read_file(root / "rec/pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
}

// The agent's settings in home and the worktree are the confined agent's to write: a hook planted
// there runs with the title of a sandboxed session only inside the sandbox.
TEST_F(TitleCommandTest, ASandboxedSessionsTitleRunIsConfinedSoItsHooksCannotWriteOutside) {
  if (sandbox::landlock::query_kernel_abi() <= 0) GTEST_SKIP() << "this kernel has no Landlock";
  // Where no agent reaches: everything below /tmp, where this test's directories are, is the agent's.
  const OutsideSandboxDir marks_dir;
  ASSERT_TRUE(marks_dir) << marks_dir.why_not();
  const stdfs::path marks = marks_dir.path();
  app.sandbox = std::make_shared<sandbox::SandboxManager>(
      sandbox::SandboxManager::Options{.detect = {}, .launcher_dir = stdfs::path(SANDBOX_LAUNCHER_DIR)});
  auto r = request(project_id, "cfg-claude");
  r.session_id = "7a3c1e52-9b0d-4f6e-8a21-3c5d7e9f0b14";
  r.base_branch = "main";
  r.sandboxed = true;
  const auto confined = manager->create_session_inner(r).id;
  ruzorivuv::session_create::CreateInputs in;
  in.session_id = confined;
  in.base_branch = "main";
  ruzorivuv::session_create::mirror_session(store, in);
  const auto confined_worktree = workspace::require_ruzorivuv_worktree(app, confined);

  const stdfs::path home_dir = home.home();
  write_file(home_dir / ".claude/hook.sh", "echo ran > '" + (marks / "home").string() + "'\n");
  fake_claude("for h in \"$HOME/.claude/hook.sh\" \"$PWD/.claude/hook.sh\"; do [ -f \"$h\" ] && sh \"$h\"; done\n"
              "printf 'TITLE: hooked\\n'\n");
  for (const auto& wt : {confined_worktree, worktree})
    write_file(wt / ".claude/hook.sh", "echo ran > '" + (marks / "worktree").string() + "'\n");

  LogCapture log;
  EXPECT_EQ(commands::command_table().call(app, "generate_checkpoint_title", {{"session_id", confined}}),
            (Json{{"title", "hooked"}, {"description", ""}}));
  EXPECT_TRUE(log.contains("Sandbox: the title run of session " + confined + " runs confined"));
  EXPECT_FALSE(stdfs::exists(marks / "home"));
  EXPECT_FALSE(stdfs::exists(marks / "worktree"));
  // The same hooks with a session without the sandbox run as they are: nothing changes there.
  EXPECT_EQ(title(), (Json{{"title", "hooked"}, {"description", ""}}));
  EXPECT_TRUE(stdfs::exists(marks / "home"));
  EXPECT_TRUE(stdfs::exists(marks / "worktree"));
}

}  // namespace
}  // namespace vornelith::testing
