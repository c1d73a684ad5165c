// The project document on its configuration branch: which copy is read, what a save commits,
// pushes and puts back, and the catch-up of the periodic fetch. Real repositories, a real
// database, and a smart-HTTP origin on 127.0.0.1 whose hooks run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../environment/git_http_server.hpp"
#include "../environment/git_write_fixture.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "projects/project_config_branch.hpp"
#include "environment/git_service.hpp"
#include "project_config/project_config.hpp"
#include "state/app_state.hpp"

namespace vornelith::projects {
namespace {

namespace stdfs = std::filesystem;
using environment::GitService;
using environment::testing::commit_file;
using environment::testing::git;
using environment::testing::git_status_of;
using environment::testing::init_repo;
using environment::testing::read_text;
using environment::testing::write_text;
using ::testing::HasSubstr;

// Both are full ref names, because update-ref takes the name literally. The first is the local
// configuration branch, the second is what the last fetch or push recorded of origin's copy.
constexpr const char* kRef = "refs/heads/vornelith/config";
constexpr const char* kTracking = "refs/remotes/origin/vornelith/config";

// A port that refuses connections: bound but never listening, and held until the program ends, so
// that no test running beside this one can take it in the meantime.
int closed_port() {
  // The descriptor is closed on exec, so git child processes do not inherit the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which asks the kernel for a free one. getsockname
  // then reads back the number that was chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Drives the commands against a work repository, a migrated database and an event subscription.
// Tests that need a remote call serve_origin themselves; until then `server_` is null and `work_`
// has no origin.
class ConfigBranchTest : public environment::testing::GitWriteTest {
 protected:
  // Subscribing before SetUp means that events are queued from the start. Tests call drain() to
  // discard what their preparation caused before they count events.
  ConfigBranchTest() { rx_ = app_.events->channel().subscribe(); }

  void SetUp() override {
    db_ = db::Database::open(path("vornelith.db"));
    db_->migrate();
    app_.set_database(*db_);
    work_ = path("work");
    init_repo(work_);
    // make_commit returns to main after each commit, so the branch needs a commit before the tests
    // begin.
    commit_file(work_, "README.md", "hello\n", "initial");
    project_id_ = db::create_project(*db_, {.name = "proj", .path = work_.string()}).id;
  }

  // origin served over HTTP; `refuse` makes its pre-receive hook decline the configuration branch.
  void serve_origin(bool refuse = false) {
    remote_ = path("srv/repo.git");
    stdfs::create_directories(remote_);
    git(remote_, {"init", "-q", "--bare"});
    // A pre-receive hook accepts or refuses a push as a whole. Exiting at the matching ref
    // therefore leaves the remote's refs unmoved, while a push without that ref reaches "exit 0".
    if (refuse) {
      environment::testing::write_script(remote_ / "hooks/pre-receive",
                                         "while read old new ref; do\n"
                                         "  [ \"$ref\" = refs/heads/vornelith/config ] && { echo no >&2; exit 1; }\n"
                                         "done\nexit 0\n");
    }
    server_ = std::make_unique<environment::testing::GitHttpServer>(path("srv"));
    // Adding the remote fetches nothing, so no tracking ref exists until a later fetch or push
    // creates it.
    git(work_, {"remote", "add", "origin", server_->url("repo.git")});
  }

  // A commit in `work_` holding the document text (none: no document) on top of `parent`, made
  // without moving any branch.
  std::string make_commit(const std::optional<std::string>& parent, const std::optional<std::string>& doc) {
    // The counter gives each orphan branch a fresh name and each other.txt a new text. The latter
    // guarantees a change to commit even when the document equals the parent's or is absent from
    // both.
    static int n = 0;
    if (parent) {
      git(work_, {"checkout", "-q", "--detach", *parent});
    } else {
      // An orphan checkout keeps the index and files of the previous commit. They are removed here
      // so that the root commit holds just what is written below.
      git(work_, {"checkout", "-q", "--orphan", "scratch" + std::to_string(n)});
      git(work_, {"rm", "-rfq", "--ignore-unmatch", "."});
    }
    if (doc) {
      write_text(work_ / ".vorn/project.yaml", *doc);
    } else {
      std::error_code ec;
      stdfs::remove(work_ / ".vorn/project.yaml", ec);
    }
    write_text(work_ / "other.txt", std::to_string(n++));
    git(work_, {"add", "-A"});
    git(work_, {"commit", "-q", "-m", "x"});
    auto id = git(work_, {"rev-parse", "HEAD"});
    // Return to main and sweep up untracked and ignored leftovers, so that the next call does not
    // commit files of this one.
    git(work_, {"checkout", "-q", "-f", "main"});
    git(work_, {"clean", "-qfdx"});
    return id;
  }
  // A missing ref becomes "(none)" instead of a test failure, which lets tests assert absence with
  // a plain comparison.
  std::string rev(const stdfs::path& repo, const std::string& ref) {
    auto [rc, out] = git_status_of(repo, {"rev-parse", "--verify", "-q", ref});
    if (rc != 0) return "(none)";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Returns the document's bytes at `ref` untrimmed, or "(none)" when the ref or the file does not
  // exist.
  std::string doc_at(const stdfs::path& repo, const std::string& ref) {
    auto [rc, out] = git_status_of(repo, {"show", ref + ":.vorn/project.yaml"});
    return rc == 0 ? out : "(none)";
  }
  codec::Json call(const std::string& name, const codec::Json& args) {
    return commands::command_table().call(app_, name, args);
  }
  // Catches Error and returns its text; "(no error)" marks a call that succeeded. Use call() or
  // update() where an error should end the test.
  std::string error_of(const std::string& name, const codec::Json& args) {
    try {
      call(name, args);
    } catch (const Error& e) {
      return e.display();
    }
    return "(no error)";
  }
  // Takes what is queued now without waiting for more. Tests call it right after a command, so
  // they rely on events having been sent by the time the command returns.
  std::vector<events::EventItem> drain() {
    std::vector<events::EventItem> items;
    while (auto item = rx_->try_recv()) items.push_back(*item);
    return items;
  }
  static codec::Json payload(const events::EventItem& item) { return codec::Json::parse(item.payload_json); }
  std::vector<std::string> names(const std::vector<events::EventItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
  }
  codec::Json update(const codec::Json& config) {
    return call("update_project_config", {{"project_id", project_id_}, {"config", config}});
  }
  codec::Json doc_json(bool web_app, std::vector<std::string> patterns) {
    codec::Json cp = codec::Json::array();
    for (const auto& p : patterns) cp.push_back({{"pattern", p}});
    return {{"version", 1}, {"web_app", web_app}, {"commands", codec::Json::array()}, {"copy_patterns", cp}};
  }
  void add_session(const std::string& sid) {
    // The session row refers to this agent row. OR IGNORE lets several sessions share it.
    db_->execute(
        "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
        "VALUES ('a1', 'a1', 'claude-code', '/bin/agent', 't0', 't0')");
    db_->execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, created_at, updated_at) "
        "VALUES (?1, ?2, 'a1', 'claude-code', 't0', 't0')",
        sid, project_id_);
  }

  state::AppState app_;
  std::shared_ptr<events::Receiver> rx_;
  std::optional<db::Database> db_;
  std::string project_id_;
  std::unique_ptr<environment::testing::GitHttpServer> server_;
};

TEST_F(ConfigBranchTest, TheSelectionTable) {
  // Commits on different children of `base` have diverged, so neither is ahead of the other.
  // `ahead_none` is a child of `remote_doc`, which makes it a deletion made on top of the remote's
  // document.
  const auto base = make_commit(std::nullopt, "B\n");
  const auto local_doc = make_commit(base, "L\n");
  const auto remote_doc = make_commit(base, "R\n");
  const auto remote_none = make_commit(base, std::nullopt);
  const auto local_none = make_commit(base, std::nullopt);
  const auto ahead_none = make_commit(remote_doc, std::nullopt);
  struct Row {
    const char* what;
    std::optional<std::string> local, remote;
    std::optional<std::string> result;
    bool reset;
  };
  // A local document wins if its branch is ahead or the remote has none; otherwise the remote's is
  // taken. In the third row L and R are siblings, so R is returned and the local branch is reset
  // to it. In the fourth R is returned too, but the local branch is ahead and stays where it is.
  const std::vector<Row> rows = {
      {"local present, ahead", local_doc, base, "L\n", false},
      {"local present, not ahead, remote absent", local_doc, remote_none, "L\n", false},
      {"local present, not ahead, remote present", local_doc, remote_doc, "R\n", true},
      {"local absent, ahead", ahead_none, remote_doc, "R\n", false},
      {"local absent, not ahead, remote absent", local_none, remote_none, std::nullopt, false},
      {"local absent, not ahead, remote present", local_none, remote_doc, "R\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    git(work_, {"update-ref", kRef, *row.local});
    git(work_, {"update-ref", kTracking, *row.remote});
    auto svc = GitService::open(work_.string());
    // The second argument tells the selection that an origin exists. Both refs are written by hand
    // above, so no remote or network is needed.
    EXPECT_EQ(select_orphan_config_bytes(svc, true), row.result);
    EXPECT_EQ(rev(work_, kRef), row.reset ? *row.remote : *row.local);
    EXPECT_EQ(rev(work_, kTracking), *row.remote);
  }
  // Without origin only the local branch counts.
  git(work_, {"update-ref", kRef, local_doc});
  // The tracking ref still points at `remote_doc` from the last row. With an origin this diverged
  // pair gave "R\n", so "L\n" shows that the tracking ref is ignored.
  auto svc = GitService::open(work_.string());
  EXPECT_EQ(select_orphan_config_bytes(svc, false), "L\n");
  git(work_, {"update-ref", kRef, local_none});
  EXPECT_EQ(select_orphan_config_bytes(svc, false), std::nullopt);
}

TEST_F(ConfigBranchTest, NoBranchGivesTheDatabaseDocumentAndWithoutOriginASaveStaysLocal) {
  // There is no branch yet, so the document comes from the database, where the new project has the
  // single pattern ".env".
  auto doc = call("get_project_config", {{"project_id", project_id_}});
  ASSERT_EQ(doc["copy_patterns"].size(), 1u);
  EXPECT_EQ(doc["copy_patterns"][0]["pattern"], ".env");
  EXPECT_EQ(rev(work_, kRef), "(none)") << "reading commits nothing";
  EXPECT_THAT(error_of("get_project_config", {{"project_id", "missing"}}), HasSubstr("not found"));
  drain();

  // No origin: committed locally, announced, never pushed nor reported failed.
  EXPECT_EQ(update(doc_json(true, {".env"})), nullptr);
  const auto first = rev(work_, kRef);
  EXPECT_NE(first, "(none)");
  EXPECT_THAT(doc_at(work_, kRef), HasSubstr("web_app: true"));
  // The save also copies web_app into the project's database row, which other tests use to see
  // whether a save was undone.
  EXPECT_TRUE(db::get_project(*db_, project_id_).web_app);
  EXPECT_EQ(names(drain()), std::vector<std::string>{"project:config_updated"});

  // The same document again: no new commit, still announced.
  update(doc_json(true, {".env"}));
  // A further commit would have the first as its parent and thus another id, so an equal id proves
  // that none was made.
  EXPECT_EQ(rev(work_, kRef), first);
  EXPECT_EQ(names(drain()), std::vector<std::string>{"project:config_updated"});
  EXPECT_EQ(call("get_project_config", {{"project_id", project_id_}})["web_app"], true);
}

TEST_F(ConfigBranchTest, ARefusedPushPutsTheRemoteDocumentBack) {
  serve_origin(/*refuse=*/true);
  // origin's document (web_app false) arrived through an earlier push of another device.
  auto other = path("other");
  git(path(""), {"clone", "-q", server_->url("repo.git"), other.string()});
  // The hook is taken away so that the other clone can place the first document on origin. Below,
  // a hook that refuses any push replaces it, before the save under test.
  stdfs::remove(remote_ / "hooks/pre-receive");
  git(other, {"checkout", "-q", "--orphan", "vornelith/config"});
  git(other, {"rm", "-rfq", "--ignore-unmatch", "."});
  const auto theirs = commit_file(other, ".vorn/project.yaml", "version: 1\nweb_app: false\ncopy_patterns:\n- pattern: .env\n");
  git(other, {"push", "-q", "origin", "vornelith/config"});
  environment::testing::write_script(remote_ / "hooks/pre-receive", "echo no >&2; exit 1\n");
  // Reading the configuration also fetches. It is called here for that effect, so that the
  // tracking ref holds the remote document to which the save must fall back.
  call("get_project_config", {{"project_id", project_id_}});
  ASSERT_EQ(rev(work_, kTracking), theirs);
  drain();

  update(doc_json(true, {".env"}));
  auto events = drain();
  // The order tells the story: the local commit is announced, the push fails, and the restored
  // document is announced again with web_app false.
  ASSERT_EQ(names(events), (std::vector<std::string>{"project:config_updated", "config:sync_failed",
                                                     "project:config_updated"}));
  EXPECT_EQ(payload(events[1])["reverted"], true);
  EXPECT_EQ(payload(events[1])["project_name"], "proj");
  EXPECT_THAT(payload(events[1])["error"].get<std::string>(), HasSubstr("Push rejected by remote"));
  // After a refusal the local branch stands at the tracking ref again, so the rejected commit is
  // not left to be pushed later.
  EXPECT_EQ(rev(work_, kRef), rev(work_, kTracking));
  EXPECT_EQ(rev(remote_, "refs/heads/vornelith/config"), theirs);
  EXPECT_FALSE(db::get_project(*db_, project_id_).web_app) << "web_app follows the remote document again";
  EXPECT_EQ(payload(events[2])["project"]["web_app"], false);
}

TEST_F(ConfigBranchTest, ACommitAnotherClonePushedSinceOurFetchSurvivesOurSave) {
  serve_origin();
  update(doc_json(false, {".env"}));  // pushed: origin and tracking hold our first document
  const auto ours = rev(work_, kRef);
  ASSERT_EQ(rev(remote_, "refs/heads/vornelith/config"), ours);
  drain();

  auto other = path("other");
  // The clone starts from our pushed commit and adds one more. `work_` does not fetch afterwards,
  // so its tracking ref still names our commit when the next save begins.
  git(path(""), {"clone", "-q", "-b", "vornelith/config", server_->url("repo.git"), other.string()});
  const auto theirs = commit_file(other, ".vorn/project.yaml", "version: 1\nweb_app: true\n");
  git(other, {"push", "-q", "origin", "vornelith/config"});

  update(doc_json(false, {".env", "local.txt"}));
  auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"project:config_updated", "config:sync_failed",
                                                     "project:config_updated"}));
  // "stale info" is git's answer when a push with a lease finds the remote ref at another commit
  // than expected. The lease is what keeps the save from overwriting the other clone's commit.
  EXPECT_THAT(payload(events[1])["error"].get<std::string>(), HasSubstr("stale info"));
  EXPECT_EQ(rev(remote_, "refs/heads/vornelith/config"), theirs) << "their commit is not overwritten";

  // The next read takes their document.
  auto doc = call("get_project_config", {{"project_id", project_id_}});
  EXPECT_EQ(doc["web_app"], true);
  // The read fetches first. Our branch is not ahead of their commit, so it is reset to it.
  EXPECT_EQ(rev(work_, kRef), theirs);
}

TEST_F(ConfigBranchTest, AnUnreachableRemoteKeepsTheCommitForTheCatchUp) {
  serve_origin();
  const auto reachable = server_->url("repo.git");
  // Nothing listens on that port, so the connection is refused at once. This is a failure to reach
  // origin, as opposed to a push that origin declines.
  git(work_, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(closed_port()) + "/repo.git"});
  update(doc_json(true, {".env"}));
  auto events = drain();
  ASSERT_EQ(names(events), (std::vector<std::string>{"project:config_updated", "config:sync_failed"}));
  // An unreachable remote has not rejected anything, so the commit and web_app are kept, and no
  // second config_updated follows.
  EXPECT_EQ(payload(events[1])["reverted"], false);
  const auto kept = rev(work_, kRef);
  EXPECT_THAT(doc_at(work_, kRef), HasSubstr("web_app: true"));
  EXPECT_TRUE(db::get_project(*db_, project_id_).web_app);

  // The catch-up pushes it once origin is reachable; then nothing differs.
  git(work_, {"remote", "set-url", "origin", reachable});
  // An empty result means there is no newer remote document to apply. The push itself is visible
  // in the remote and tracking refs checked below.
  EXPECT_EQ(reconcile_config_branch(work_, std::nullopt), std::nullopt);
  EXPECT_EQ(rev(remote_, "refs/heads/vornelith/config"), kept);
  EXPECT_EQ(rev(work_, kTracking), kept);

  // A newer remote document is reported; our branch is left for the next read to reset.
  auto other = path("other");
  git(path(""), {"clone", "-q", "-b", "vornelith/config", reachable, other.string()});
  commit_file(other, ".vorn/project.yaml", "version: 1\n");
  git(other, {"push", "-q", "origin", "vornelith/config"});
  // The fetch is done explicitly so that the tracking ref holds the other clone's commit before
  // reconciling.
  git(work_, {"fetch", "-q", "origin"});
  EXPECT_EQ(reconcile_config_branch(work_, std::nullopt), "version: 1\n");
  EXPECT_EQ(rev(work_, kRef), kept);
  // A path that is no repository gives an empty result and no exception.
  EXPECT_EQ(reconcile_config_branch(path("nowhere"), std::nullopt), std::nullopt);
}

TEST_F(ConfigBranchTest, DroppedPatternsLoseTheirFilesOnlyBeneathTheWorktreesAndOnlyAfterTheCommit) {
  const stdfs::path data = path("data");
  app_.data_dir = data;
  add_session("s1");
  // Session worktrees lie under data_dir/worktrees/<project>/<session>. The file "x" written below
  // is a sibling of s1, which is exactly where the pattern "../x" leads from inside the worktree.
  const stdfs::path wt = data / "worktrees" / project_id_ / "s1";
  write_text(wt / ".env", "A=1\n");
  write_text(wt / "keep.txt", "k\n");
  write_text(data / "worktrees" / project_id_ / "x", "outside\n");
  db::upsert_copy_pattern_file(*db_, project_id_, ".env", db::Blob{'A'});

  // A failing commit (the branch's ref is locked) keeps every stored file.
  write_text(work_ / ".git/refs/heads/vornelith/config.lock", "");
  EXPECT_NE(error_of("update_project_config", {{"project_id", project_id_}, {"config", doc_json(false, {})}}),
            "(no error)");
  EXPECT_TRUE(db::get_copy_pattern_file(*db_, project_id_, ".env"));
  EXPECT_TRUE(stdfs::exists(wt / ".env"));
  EXPECT_TRUE(drain().empty());
  stdfs::remove(work_ / ".git/refs/heads/vornelith/config.lock");

  // No document on the branch: the previous one is the default, so ".env" was dropped.
  update(doc_json(false, {"keep.txt", "../x"}));
  EXPECT_FALSE(db::get_copy_pattern_file(*db_, project_id_, ".env"));
  EXPECT_FALSE(stdfs::exists(wt / ".env"));
  // The previous document (from the remote, say) names "../x": nothing outside is removed.
  update(doc_json(false, {"keep.txt"}));
  EXPECT_EQ(read_text(data / "worktrees" / project_id_ / "x"), "outside\n");
  EXPECT_TRUE(stdfs::exists(wt / "keep.txt"));
}

TEST_F(ConfigBranchTest, AnInvalidProfileBranchIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* key;
    const char* value;
  };
  // The four values break git's naming rules in different ways: a leading dash, in both keys, a
  // double dot and a tilde.
  for (const Case& c : {Case{"base_ref", "-x"}, Case{"base_ref", "a..b"}, Case{"branch_prefix", "-f/"},
                        Case{"branch_prefix", "bad~"}}) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto doc = doc_json(true, {});
    // The bad value is the one thing wrong with an otherwise usable profile, so the error must
    // name both the profile 'mine' and the offending key.
    doc["git"] = {{"branch_strategies",
                   {{"default", "mine"}, {"profiles", {{"mine", {{"base", "explicit"}, {c.key, c.value}}}}}}}};
    auto err = error_of("update_project_config", {{"project_id", project_id_}, {"config", doc}});
    EXPECT_THAT(err, HasSubstr("Invalid operation"));
    EXPECT_THAT(err, HasSubstr("'mine'"));
    EXPECT_THAT(err, HasSubstr(c.key));
    // Validation runs before any write. The document asks for web_app true, yet the branch is not
    // created, the database row stays false and no event is sent.
    EXPECT_EQ(rev(work_, kRef), "(none)");
    EXPECT_FALSE(db::get_project(*db_, project_id_).web_app);
    EXPECT_TRUE(drain().empty());
  }
}

}  // namespace
}  // namespace vornelith::projects
