// Two devices on one origin, each with its own HOME and data and a provider account bound to its
// project: a session and its checkpoint made on the first reach the origin; the second's store
// picker lists it, opens it, goes to the checkpoint and finds its files and the terminal's
// history; a checkpoint taken on the second is listed on the first after its fetch.
//
// A session deleted for good on the first while the second went on with it: work made after the
// delete brings it back on both, whichever device pushes or fetches first (the delete pushed
// first, or held back while the first was offline; the checkpoint pushed at once, or made
// offline); a delete that no newer work follows is carried out on both, and what the second pushed
// again of it before it learnt of the delete goes from the origin.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <ctime>
#include <map>

#include "common/fs.hpp"
#include "common/session_ids.hpp"
#include "common/store_refs.hpp"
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

struct TwoDevicesOnOneOrigin {
  TempDir dir;
  Origin origin = make_origin(dir.path());
  stdfs::path script = write_agent_script(dir.path());
  Device a{dir / "device-a"};
  Device b{dir / "device-b"};
  Project on_a, on_b;

  void start() {
    for (Device* device : {&a, &b}) {
      device->add_git_config(origin.rewrite());
      device->start();
    }
    std::map<Device*, std::string> accounts;
    for (Device* device : {&a, &b}) {
      ASSERT_EQ(device->remote().failure("save_forge_token", {{"hostname", origin.host},
                                                              {"forge_type", "github"},
                                                              {"token", "e2e-token"},
                                                              {"label", "e2e"}}),
                "");
      accounts[device] = device->remote().call("list_forge_tokens")[0].value("id", "");
    }
    on_a = set_up_project(a, origin, script, accounts[&a]);
    on_b = set_up_project(b, origin, script, accounts[&b]);
    // Each device's first background fetch is over before the roads begin: the next comes minutes
    // later, so every fetch below is the one the road makes.
    for (Device* device : {&a, &b})
      ASSERT_TRUE(eventually([&] { return device->log().find("background fetch: ") != std::string::npos; }, 120s))
          << device->log();
  }
  Project& project_of(Device& device) { return &device == &a ? on_a : on_b; }
  stdfs::path store(Device& device) {
    auto found = store_of(device);
    EXPECT_TRUE(found);
    return found.value_or(stdfs::path());
  }

  // Whether the device's picker lists the session (its listing fetches the store first).
  bool lists(Device& device, const std::string& sid) {
    const Json listed =
        device.remote().call("list_ruzorivuv_sessions_for_project", {{"project_id", project_of(device).id}});
    for (const auto& item : listed)
      if (item.value("short_sid", "") == sid) return true;
    return false;
  }
  // Opens the session through the device's picker; its id there.
  std::string open(Device& device, const std::string& sid) {
    const Json opened = device.remote().call(
        "open_ruzorivuv_session",
        {{"request",
          {{"project_id", project_of(device).id}, {"short_sid", sid}, {"agent_config_id", project_of(device).agent_config_id}}}});
    return opened.value("id", "");
  }
  std::string checkpoint_titled(Device& device, const std::string& session_id, const std::string& title) {
    const Json listed = device.remote().call("list_session_checkpoints", {{"session_id", session_id}});
    for (const auto& c : listed.is_array() ? listed : listed.value("checkpoints", Json::array()))
      if (c.value("title", "") == title) return c.value("id", "");
    return "";
  }
  void fetch(Device& device) {
    device.remote().call("git_fetch", {{"path", project_of(device).path.string()}, {"project_id", project_of(device).id}});
  }
  std::string on_origin(const std::string& pattern) {
    return a.git_ok({"ls-remote", origin.bare.string(), pattern}, dir.path());
  }
  // The device as if offline: its origin's address leads nowhere until `online`.
  void offline(Device& device) { fs::atomic_write(device.home() / ".gitconfig", Origin{dir / "nowhere" / "app.git"}.rewrite()); }
  void online(Device& device) { fs::atomic_write(device.home() / ".gitconfig", origin.rewrite()); }

  struct Shared {
    std::string on_a, sid, on_b;
    stdfs::path b_worktree;
  };
  // A session made on A with a checkpoint, reached the origin, opened on B.
  Shared share(const std::string& name) {
    Shared s;
    Session made = create_session(a, on_a);
    s.on_a = made.id;
    s.sid = short_sid_for_session_id(made.id);
    fs::atomic_write(made.worktree / (name + "-a.txt"), "written on A\n");
    a.remote().call("create_session_checkpoint", {{"session_id", made.id}, {"title", name + " on A"}, {"description", "A's"}});
    EXPECT_TRUE(eventually([&] { return on_origin("refs/vornelith/sessions/" + s.sid + "/meta") != ""; })) << a.log();
    EXPECT_TRUE(eventually([&] { return lists(b, s.sid); })) << b.log();
    s.on_b = open(b, s.sid);
    s.b_worktree = b.remote().call("ensure_session_worktree", {{"session_id", s.on_b}}).get<std::string>();
    return s;
  }
  // A deletes it for good; the time by which the delete was written.
  std::time_t delete_for_good_on_a(const Shared& s) {
    a.remote().call("delete_session", {{"session_id", s.on_a}, {"delete_remote_branch", false}});
    a.remote().call("permanently_delete_session", {{"session_id", s.on_a}, {"delete_remote_branch", false}});
    return std::time(nullptr);
  }
  // B takes a checkpoint in a later second than the delete.
  void checkpoint_on_b(const Shared& s, std::time_t after, const std::string& title) {
    ASSERT_TRUE(eventually([&] { return std::time(nullptr) > after; }));
    fs::atomic_write(s.b_worktree / (title + ".txt"), "written on B after the delete\n");
    b.remote().call("create_session_checkpoint", {{"session_id", s.on_b}, {"title", title}, {"description", "B's"}});
  }
  // Both list the session, and A opens it with B's checkpoint; the tombstone is gone everywhere.
  void both_have_it(const Shared& s, const std::string& title) {
    EXPECT_TRUE(eventually([&] { return lists(b, s.sid); })) << b.log();
    EXPECT_TRUE(eventually([&] { return lists(a, s.sid); })) << a.log();
    const std::string on_a_again = open(a, s.sid);
    ASSERT_FALSE(on_a_again.empty());
    std::string id;
    EXPECT_TRUE(eventually([&] {
      fetch(a);
      return !(id = checkpoint_titled(a, on_a_again, title)).empty();
    })) << a.log();
    if (!id.empty()) {
      const std::string refused =
          a.remote().failure("restore_session_checkpoint", {{"session_id", on_a_again}, {"checkpoint_id", id}});
      EXPECT_EQ(refused, "") << a.log();
      const stdfs::path worktree =
          a.remote().call("ensure_session_worktree", {{"session_id", on_a_again}}).get<std::string>();
      if (refused.empty()) EXPECT_EQ(fs::read_file(worktree / (title + ".txt")), "written on B after the delete\n");
    }
    EXPECT_EQ(open(b, s.sid), s.on_b);
    EXPECT_FALSE(checkpoint_titled(b, s.on_b, title).empty());
    EXPECT_TRUE(eventually([&] {
      fetch(a);
      fetch(b);
      return on_origin("refs/vornelith/deleted/" + s.sid) == "";
    })) << "the tombstone stays on the origin";
    for (Device* device : {&a, &b})
      EXPECT_EQ(device->git_ok({"for-each-ref", "refs/vornelith/deleted/" + s.sid}, store(*device)), "");
    EXPECT_NE(on_origin("refs/vornelith/sessions/" + s.sid + "/meta"), "");
  }
};

TEST(TwoDevices, WorkAfterADeleteForGoodBringsTheSessionBackOnBothAndADeleteWithoutItHolds) {
  TwoDevicesOnOneOrigin t;
  t.start();

  {
    SCOPED_TRACE("the delete pushed first, the checkpoint pushed after it, then A fetches");
    auto s = t.share("first");
    const std::time_t deleted = t.delete_for_good_on_a(s);
    EXPECT_NE(t.on_origin("refs/vornelith/deleted/" + s.sid), "");
    EXPECT_EQ(t.on_origin("refs/vornelith/sessions/" + s.sid + "/*"), "");
    t.checkpoint_on_b(s, deleted, "first-after");
    t.fetch(t.a);
    t.both_have_it(s, "first-after");
  }
  {
    SCOPED_TRACE("the delete pushed first, the checkpoint made offline, A fetches, then B comes back");
    auto s = t.share("second");
    const std::time_t deleted = t.delete_for_good_on_a(s);
    t.offline(t.b);
    t.checkpoint_on_b(s, deleted, "second-after");
    t.fetch(t.a);
    EXPECT_FALSE(t.lists(t.a, s.sid));
    t.online(t.b);
    t.fetch(t.b);
    t.both_have_it(s, "second-after");
  }
  {
    SCOPED_TRACE("the delete made offline, the checkpoint pushed first, then A comes back");
    auto s = t.share("third");
    t.offline(t.a);
    const std::time_t deleted = t.delete_for_good_on_a(s);
    t.checkpoint_on_b(s, deleted, "third-after");
    t.online(t.a);
    t.fetch(t.a);
    t.fetch(t.b);
    t.both_have_it(s, "third-after");
  }
  {
    SCOPED_TRACE("a delete that no newer work follows");
    auto s = t.share("fourth");
    t.delete_for_good_on_a(s);
    // B pushes its refs of it again before it learns of the delete, as a sync racing with the
    // delete does.
    const stdfs::path b_store = t.store(t.b);
    ASSERT_TRUE(t.b.git_past_guard({"push", "-q", "-f", t.origin.bare.string(),
                                    "refs/vornelith/sessions/" + s.sid + "/*:refs/vornelith/sessions/" + s.sid + "/*"},
                                   b_store)
                    .success());
    ASSERT_NE(t.on_origin("refs/vornelith/sessions/" + s.sid + "/*"), "");
    t.fetch(t.a);
    EXPECT_EQ(t.on_origin("refs/vornelith/sessions/" + s.sid + "/*"), "") << "the origin keeps refs no device lists";
    const stdfs::path a_store = t.store(t.a);
    EXPECT_EQ(t.a.git_ok({"for-each-ref", "refs/vornelith/sessions/" + s.sid}, a_store), "");
    const stdfs::path git_dir = stdfs::canonical(stdfs::is_directory(a_store / ".git") ? a_store / ".git" : a_store);
    EXPECT_EQ(fs::read_file(git_dir / "objects" / "info" / "alternates").find(s.sid), std::string::npos)
        << "the deleted session's objects are named again";
    EXPECT_FALSE(t.lists(t.a, s.sid));
    EXPECT_NE(t.a.remote().failure("open_ruzorivuv_session", {{"request",
                                                               {{"project_id", t.on_a.id},
                                                                {"short_sid", s.sid},
                                                                {"agent_config_id", t.on_a.agent_config_id}}}}),
              "");
    // B carries the delete out at its next start's background sync.
    ASSERT_TRUE(t.b.stop().has_value());
    t.b.start();
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& row : t.b.remote().call("list_sessions"))
            if (row.value("id", "") == s.on_b) return false;
          return true;
        },
        120s))
        << t.b.log();
    EXPECT_FALSE(t.lists(t.b, s.sid));
    EXPECT_TRUE(eventually([&] { return t.b.git_ok({"for-each-ref", "refs/vornelith/sessions/" + s.sid}, b_store) == ""; }))
        << t.b.log();
    EXPECT_EQ(t.on_origin("refs/vornelith/sessions/" + s.sid + "/*"), "");
  }

  for (Device* device : {&t.a, &t.b}) {
    auto status = device->stop();
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << device->log();
    EXPECT_EQ(fsck_problems(*device, t.store(*device)), "");
  }
}

}  // namespace
}  // namespace vornelith::testing::e2e
