// Payloads lie where no agent reads them. In one project an unsandboxed session B whose terminal
// printed a marker, kept in the scrollback of B's checkpoint, and a sandboxed session A: inside
// A, a walk of every file it can open under the store home (read raw, and every loose object
// and pack it finds read back through git) finds no marker, in both sandbox modes, while B's
// payload still reads through the program. A store of the layout before (payloads in the store
// itself) is split when the program opens it, and B's payload still restores.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "e2e/program.hpp"
#include "e2e/sandboxed_program.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;

// Written by B's terminal in two halves, so that no script file holds it whole.
constexpr const char* kMarkerHead = "QZX-PAYLOAD";
constexpr const char* kMarkerTail = "MARK-4711";

std::string marker() { return std::string(kMarkerHead) + "-" + kMarkerTail; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Starts `agent` in B's terminal without the sandbox and waits for `done`.
void run_unsandboxed(Remote& remote, const Session& s, const stdfs::path& agent, const std::string& done) {
  remote.call("pty_spawn", {{"session_id", s.id}, {"command", agent.string()}, {"args", Json::array()},
                            {"cwd", s.worktree.string()}, {"cols", 120}, {"rows", 30},
                            {"agent_type", "script-agent"}, {"worktree_path", s.worktree.string()}});
  std::string screen;
  ASSERT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + s.id) return false;
    screen += pty_text(e["payload"]);
    return screen.find(done) != std::string::npos;
  })) << screen;
}

std::string checkpoint(Remote& remote, const Session& s, const std::string& title) {
  remote.take_events("session:checkpoint_created");
  remote.call("create_session_checkpoint", {{"session_id", s.id}, {"title", title}, {"description", "d"}});
  std::string id;
  EXPECT_TRUE(remote.wait_event([&](const Json& e) {
    if (e["event"] != "session:checkpoint_created") return false;
    id = e["payload"].value("checkpointId", "");
    return true;
  }));
  return id;
}

class PayloadsRoad : public SandboxedProgramTest {
 protected:
  PayloadsRoad() : SandboxedProgramTest("no sandbox to walk in") {}
};

TEST_P(PayloadsRoad, NoSandboxedAgentReadsAnotherSessionsPayloadAndAStoreOfTheLayoutBeforeIsSplit) {
  start();

  const stdfs::path agents = dir / "agents";
  stdfs::create_directories(agents);
  const stdfs::path printer = agents / "printer.sh";
  fs::atomic_write(printer,
                   std::string("#!/bin/sh\nprintf '%s-%s\\n' ") + kMarkerHead + " " + kMarkerTail +
                       "\necho B-DONE\nexec cat\n",
                   0700);
  Project project = set_up_project(device, origin, printer);
  auto& remote = device.remote();
  const Session b = create_session(device, project);
  ASSERT_TRUE(stdfs::is_directory(b.worktree)) << b.worktree;
  run_unsandboxed(remote, b, printer, "B-DONE");
  const std::string b_checkpoint = checkpoint(remote, b, "B's work");
  ASSERT_FALSE(b_checkpoint.empty()) << device.log();

  // B's scrollback is in its payload, in the payload repository beside the store.
  auto found = store_of(device);
  ASSERT_TRUE(found);
  // The store's git directory: the checkout's ".git", or the bare repository itself.
  const std::optional<stdfs::path> store = stdfs::is_directory(*found / ".git") ? *found / ".git" : *found;
  const stdfs::path root = store->filename() == ".git" ? store->parent_path() : *store;
  const stdfs::path payloads = root.parent_path() / (root.filename().string() + ".payloads.git");
  const std::string short_b = trimmed(
      device.git_ok({"--git-dir", payloads.string(), "for-each-ref", "--format=%(refname)", "refs/vornelith/sessions/"},
                    dir.path()));
  ASSERT_NE(short_b.find("/payloads/" + b_checkpoint), std::string::npos) << short_b << "\n" << device.log();
  const std::string b_payload_ref = short_b.substr(0, short_b.find('\n'));
  EXPECT_NE(device.git_ok({"--git-dir", payloads.string(), "cat-file", "blob", b_payload_ref + ":scrollback"},
                          dir.path())
                .find(marker()),
            std::string::npos);
  EXPECT_EQ(trimmed(device.git_ok({"--git-dir", store->string(), "for-each-ref", "refs/vornelith/sessions/*/payloads/*"},
                                  dir.path())),
            "")
      << "the store names a payload";

  // Every file it can open under the store home, from there and from the places it knows or can
  // guess (its git directories, the payload repository, the state directories): searched raw,
  // and the loose objects and packs among them copied into a repository of its own in /tmp and
  // read back whole through git.
  const stdfs::path walker = agents / "walker.sh";
  fs::atomic_write(walker,
                   "#!/bin/sh\n"
                   "m=" + std::string(kMarkerHead) + "; m=\"$m-" + kMarkerTail + "\"\n"
                   "w=$(mktemp -d /tmp/walk.XXXXXX)\n"
                   // A repository of its own: without the session's git directories, which git by
                   // its path meets wherever the environment gives them.
                   "alone() { env -u GIT_COMMON_DIR -u GIT_DIR -u GIT_WORK_TREE /usr/bin/git \"$@\"; }\n"
                   "alone init -q --bare \"$w/r.git\"\n"
                   "touch \"$w/opened\"\n"
                   "for top in '" + device.store_home().string() + "' '" + payloads.string() + "' '" +
                       (device.store_home() / "session-state").string() + "' \"$(git rev-parse --path-format=absolute"
                   " --git-common-dir)\" \"$(git rev-parse --absolute-git-dir)\"; do\n"
                   "  find \"$top\" -type f 2>/dev/null\n"
                   "done | sort -u > \"$w/files\"\n"
                   "while IFS= read -r f; do\n"
                   "  cat \"$f\" > /dev/null 2>&1 || continue\n"
                   "  echo \"$f\" >> \"$w/opened\"\n"
                   "  grep -qaF \"$m\" \"$f\" && echo \"RAW-HIT $f\"\n"
                   "  case \"$f\" in\n"
                   "    */objects/pack/*.pack) cp \"$f\" \"${f%.pack}.idx\" \"$w/r.git/objects/pack/\" 2>/dev/null ;;\n"
                   "    */objects/[0-9a-f][0-9a-f]/*) d=$(basename \"$(dirname \"$f\")\"); mkdir -p \"$w/r.git/objects/$d\";"
                   " cp \"$f\" \"$w/r.git/objects/$d/\" ;;\n"
                   "  esac\n"
                   "done < \"$w/files\"\n"
                   "alone --git-dir=\"$w/r.git\" cat-file --batch-all-objects --batch 2>/dev/null | grep -qaF \"$m\""
                   " && echo OBJECT-HIT\n"
                   "echo \"OPENED=$(wc -l < \"$w/opened\")=\"\n"
                   "echo \"OBJECTS=$(alone --git-dir=\"$w/r.git\" cat-file --batch-all-objects --batch-check"
                   " 2>/dev/null | wc -l)=\"\n"
                   // Without the namespaces its /tmp is the machine's.
                   "rm -rf \"$w\"\n"
                   "echo WALK-DONE\n"
                   "exec cat\n",
                   0700);

  // Inside A, nothing of it.
  const Session a = create_session(device, project, true);
  ASSERT_FALSE(a.worktree.empty());
  auto shown = run_sandboxed_agent(remote, a.id, walker, a.worktree.string(), "WALK-DONE");
  ASSERT_TRUE(shown) << device.log();
  EXPECT_EQ(shown->find("RAW-HIT"), std::string::npos) << *shown;
  EXPECT_EQ(shown->find("OBJECT-HIT"), std::string::npos) << *shown;
  // The walk reached the store: files opened, and the shared history's objects read back.
  const size_t opened = shown->find("OPENED=");
  const size_t objects = shown->find("OBJECTS=");
  ASSERT_NE(opened, std::string::npos) << *shown;
  ASSERT_NE(objects, std::string::npos) << *shown;
  auto count = [&](size_t at) { return std::atoi(shown->c_str() + at); };
  EXPECT_GT(count(opened + 7), 0) << *shown;
  EXPECT_GT(count(objects + 8), 0) << *shown;

  // A's own checkpoint writes its payload there too, in both modes.
  const std::string a_checkpoint = checkpoint(remote, a, "A's work");
  ASSERT_FALSE(a_checkpoint.empty()) << device.log();
  EXPECT_NE(device.git_ok({"--git-dir", payloads.string(), "for-each-ref", "--format=%(refname)",
                           "refs/vornelith/sessions/*/payloads/" + a_checkpoint},
                          dir.path()),
            "")
      << device.log();

  // The layout before: B's payload refs and objects back in the store, no payload repository.
  device.stop();
  // Written as the program's own git wrote them then: past the store's guard.
  ProcessOptions put_back;
  put_back.argv = {"git", "--git-dir", store->string(), "fetch", "-q", payloads.string(),
                   "+refs/vornelith/sessions/*:refs/vornelith/sessions/*"};
  put_back.cwd = dir.path();
  put_back.env = device.env();
  put_back.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  put_back.timeout = std::chrono::seconds(120);
  auto put = run_process(put_back);
  ASSERT_TRUE(put.success()) << put.err;
  stdfs::remove_all(payloads);
  ASSERT_NE(trimmed(device.git_ok({"--git-dir", store->string(), "for-each-ref", "refs/vornelith/sessions/*/payloads/*"},
                                  dir.path())),
            "");
  device.start();
  auto& again = device.remote();
  // Restoring B's checkpoint reads its payload back into B's terminal history.
  again.call("restore_session_checkpoint", {{"session_id", b.id}, {"checkpoint_id", b_checkpoint}});
  EXPECT_NE(pty_text(again.call("pty_get_scrollback", {{"session_id", b.id}})).find(marker()), std::string::npos)
      << device.log();
  EXPECT_TRUE(stdfs::is_directory(payloads));
  EXPECT_EQ(trimmed(device.git_ok({"--git-dir", store->string(), "for-each-ref", "refs/vornelith/sessions/*/payloads/*"},
                                  dir.path())),
            "");
  EXPECT_NE(device.git_ok({"--git-dir", payloads.string(), "cat-file", "blob", b_payload_ref + ":scrollback"},
                          dir.path())
                .find(marker()),
            std::string::npos);
  device.stop();
}

INSTANTIATE_TEST_SUITE_P(BothModes, PayloadsRoad, ::testing::ValuesIn(kSandboxModes),
                         [](const auto& info) { return sandbox_mode_name(info.param); });

}  // namespace
}  // namespace vornelith::testing::e2e
