// Two devices on one origin, each with its own HOME and data and a provider account bound to its
// project: a session and its checkpoint made on the first reach the origin; the second's store
// picker lists it, opens it, goes to the checkpoint and finds its files and the terminal's
// history; a checkpoint taken on the second is listed on the first after its fetch.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>

#include "common/fs.hpp"
#include "e2e/program.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::testing::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes_text(const Json& bytes) {
  std::string out;
  if (bytes.is_array())
    for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  else if (bytes.is_string())
    out = bytes.get<std::string>();
  else
    out = bytes.dump();
  return out;
}

bool lists_title(const Json& listed, const std::string& title) {
  const Json& items = listed.is_array() ? listed : listed.value("checkpoints", Json::array());
  for (const auto& c : items)
    if (c.value("title", "") == title) return true;
  return false;
}

TEST(TwoDevices, ASessionTravelsThroughTheOrigin) {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  auto script = write_agent_script(dir.path());
  Device a(dir / "device-a");
  Device b(dir / "device-b");
  a.add_git_config(origin.rewrite());
  b.add_git_config(origin.rewrite());
  a.start();
  b.start();
  // Each device's user adds an account for the origin's host; cloning with it binds it.
  std::map<Device*, std::string> accounts;
  for (Device* device : {&a, &b}) {
    std::string refused = device->remote().failure(
        "save_forge_token", {{"hostname", origin.host}, {"forge_type", "github"}, {"token", "e2e-token"}, {"label", "e2e"}});
    ASSERT_EQ(refused, "");
    Json tokens = device->remote().call("list_forge_tokens");
    ASSERT_TRUE(tokens.is_array() && tokens.size() == 1) << tokens.dump();
    accounts[device] = tokens[0].value("id", "");
  }
  Project on_a = set_up_project(a, origin, script, accounts[&a]);
  Project on_b = set_up_project(b, origin, script, accounts[&b]);
  Session session = create_session(a, on_a);
  ASSERT_TRUE(stdfs::is_directory(session.worktree)) << session.worktree;

  // A's agent greets in its terminal, then A takes a checkpoint of a file.
  auto& ra = a.remote();
  ra.call("pty_spawn", {{"session_id", session.id}, {"command", script.string()}, {"args", Json::array()},
                        {"cwd", session.worktree.string()}, {"cols", 100}, {"rows", 30},
                        {"agent_type", "script-agent"}, {"worktree_path", session.worktree.string()}});
  std::string screen;
  ASSERT_TRUE(ra.wait_event([&](const Json& e) {
    if (e["event"] != "pty:data:" + session.id) return false;
    screen += bytes_text(e["payload"]);
    return screen.find("agent ready in") != std::string::npos;
  })) << screen;
  fs::atomic_write(session.worktree / "from-a.txt", "written on A\n");
  ra.call("create_session_checkpoint", {{"session_id", session.id}, {"title", "On A"}, {"description", "A's work"}});

  // The session's lines reach the origin at the tips A has.
  auto store_a = store_of(a);
  ASSERT_TRUE(store_a);
  std::string local_lines, remote_refs;
  EXPECT_TRUE(eventually([&] {
    local_lines = a.git({"for-each-ref", "--format=%(objectname)\t%(refname)", "refs/vornelith/sessions/*/lines/*"},
                        *store_a).out;
    remote_refs = a.git({"ls-remote", origin.url(), "refs/vornelith/*"}, a.home()).out;
    if (local_lines.empty()) return false;
    for (size_t at = 0, end; (end = local_lines.find('\n', at)) != std::string::npos; at = end + 1)
      if (remote_refs.find(local_lines.substr(at, end - at)) == std::string::npos) return false;
    return true;
  })) << "A's lines:\n" << local_lines << "origin:\n" << remote_refs;

  // B's picker lists it; B opens it and finds A's files and terminal history.
  auto& rb = b.remote();
  Json listed;
  std::string short_sid;
  ASSERT_TRUE(eventually([&] {
    listed = rb.call("list_ruzorivuv_sessions_for_project", {{"project_id", on_b.id}});
    for (const auto& item : listed)
      if (item.contains("short_sid")) short_sid = item["short_sid"].get<std::string>();
    return !short_sid.empty();
  })) << listed.dump();
  Json opened = rb.call("open_ruzorivuv_session", {{"request", {{"project_id", on_b.id},
                                                                 {"short_sid", short_sid},
                                                                 {"agent_config_id", on_b.agent_config_id}}}});
  std::string b_session = opened.value("id", "");
  ASSERT_FALSE(b_session.empty()) << opened.dump();
  stdfs::path b_worktree = opened.value("worktree_path", "");
  ASSERT_TRUE(stdfs::is_directory(b_worktree)) << opened.dump();
  // The opened worktree stands on the session's published state; A's checkpoint is listed and B
  // goes to it.
  Json on_b_list = rb.call("list_session_checkpoints", {{"session_id", b_session}});
  std::string from_a;
  for (const auto& c : on_b_list.is_array() ? on_b_list : on_b_list.value("checkpoints", Json::array()))
    if (c.value("title", "") == "On A") from_a = c.value("id", "");
  ASSERT_FALSE(from_a.empty()) << on_b_list.dump();
  rb.call("restore_session_checkpoint", {{"session_id", b_session}, {"checkpoint_id", from_a}});
  EXPECT_EQ(fs::read_file(b_worktree / "from-a.txt"), "written on A\n");
  // The terminal's history of A's checkpoint: the agent's greeting.
  std::string scrollback = bytes_text(rb.call("pty_get_scrollback", {{"session_id", b_session}}));
  EXPECT_NE(scrollback.find("agent ready in"), std::string::npos) << scrollback;

  // A checkpoint taken on B is listed on A after A's fetch.
  fs::atomic_write(b_worktree / "from-b.txt", "written on B\n");
  rb.call("create_session_checkpoint", {{"session_id", b_session}, {"title", "On B"}, {"description", "B's work"}});
  Json on_a_list;
  EXPECT_TRUE(eventually(
      [&] {
        ra.call("list_ruzorivuv_sessions_for_project", {{"project_id", on_a.id}});
        on_a_list = ra.call("list_session_checkpoints", {{"session_id", session.id}});
        return lists_title(on_a_list, "On B");
      },
      120s))
      << on_a_list.dump();

  for (Device* device : {&a, &b}) {
    auto status = device->stop();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device->log();
    auto store = store_of(*device);
    ASSERT_TRUE(store);
    EXPECT_EQ(fsck_problems(*device, *store), "");
  }
}

}  // namespace
}  // namespace vornelith::testing::e2e
