// The project and project-group commands, called through the command table as the interface
// calls them, on a real database file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/events.hpp"
#include "projects/project_repository.hpp"
#include "environment/git2.hpp"
#include "environment/git_service.hpp"
#include "common/subprocess.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "support/command_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;

// The URL names both an owner and a repository, which is what makes a project visible to
// get_project and list_projects here. The store test also relies on those two parts: it expects
// the store under repos/owner/repo, with the .git ending dropped.
constexpr const char* kUrl = "https://example.com/owner/repo.git";

// Reads in binary mode, so line endings come back byte for byte and the CRLF case of the exclude
// file can be compared exactly. A file that can't be opened reads as an empty string.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order in which the object iterates, so a comparison with a vector checks the key order
// of a record as well as its set of keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A time of the system: +00:00 and no more fraction digits than the value needs.
void expect_fewest_digits_time(const std::string& t) {
  // The fraction is absent or comes in whole groups of three digits; a form such as .12 is
  // refused.
  static const std::regex kForm(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)");
  // A failed ASSERT leaves only this helper, not the calling test. It has to come first because
  // the cutting below relies on the matched form, with a '+' after the fraction.
  ASSERT_TRUE(std::regex_match(t, kForm)) << t;
  auto dot = t.find('.');
  if (dot == std::string::npos) return;
  // In 2024-01-01T00:00:00.120000+00:00 the dot is at 19 and the plus at 26, so 26 - 19 - 1 = 6
  // digits are cut out: 120000.
  std::string frac = t.substr(dot + 1, t.find('+') - dot - 1);
  // A last group of 000 means a shorter form would have held the same value: .120000 should have
  // been .120, and .000 no fraction at all.
  EXPECT_NE(frac.substr(frac.size() - 3), "000") << t << " carries digits it does not need";
}

// Holds the database handle next to the command table, so a test can compare what a command
// replies and announces with what the rows really contain. The group tests run on the same fixture
// under an alias.
class ProjectCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override { db_ = open_database(); }

  // Creates a project as a mere precondition and discards its events, so the next drain() in a
  // test sees only what later steps announce. A test about the creation event itself has to call
  // create_project directly.
  Json create(Json project) {
    Json created = call("create_project", {{"project", project}});
    drain();
    return created;
  }
  // Optional because the database is opened in SetUp, after the fixture object has been
  // constructed.
  std::optional<db::Database> db_;
};

TEST_F(ProjectCommandsTest, CreatedRecordHasItsKeysInOrderDefaultsAndTheSeededEnvPattern) {
  // The input carries a source of "local" and a key no record has. Creation must accept both: the
  // source comes back as "cloned", and the extra key is missing from the key list below.
  Json p = call("create_project", {{"project", {{"name", "app"}, {"path", (tmp_ / "app").string()},
                                                {"source", "local"}, {"clone_url", kUrl}, {"unknown", 1}}}});
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{
                            "id", "name", "path", "default_agent_config_id", "web_app", "startup_command",
                            "logs_view_mode", "source", "clone_url", "forge_token_id", "issue_tracker_token_id",
                            "group_id", "close_session_on_merge", "promote_on_merge", "squash_on_merge_push",
                            "squash_on_merge_push_preference_set", "merge_pr_issue_status", "delete_branch_on_merge",
                            "convex_project_id", "org_id", "created_at", "updated_at"}));
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(),
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(p["source"], "cloned");
  EXPECT_EQ(p["web_app"], false);
  EXPECT_EQ(p["logs_view_mode"], "separate");
  // Null together with a false preference flag means the choice was never made, which differs from
  // a stored false. The update test below shows the flag turning true once a value is given.
  EXPECT_EQ(p["squash_on_merge_push"], nullptr);
  EXPECT_EQ(p["squash_on_merge_push_preference_set"], false);
  EXPECT_EQ(p["created_at"], p["updated_at"]);
  expect_fewest_digits_time(p["created_at"]);

  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "projects:created");
  // Compares the parsed values first, so a wrong value is reported apart from a mere difference in
  // key order, which the text comparison after it catches.
  EXPECT_EQ(Json::parse(events[0].payload_json), p);
  EXPECT_EQ(events[0].payload_json, p.dump()) << "the event carries the record in the same key order";

  // The copy pattern isn't part of the reply, so it is read from the database. One .env row must
  // exist although the caller asked for none.
  auto patterns = db::list_project_copy_patterns(*db_, p["id"].get<std::string>());
  ASSERT_EQ(patterns.size(), 1u);
  EXPECT_EQ(patterns[0].pattern, ".env");

  Json again = create({{"name", "app"}, {"path", (tmp_ / "app").string()}, {"clone_url", kUrl}});
  EXPECT_NE(again["id"], p["id"]) << "neither path nor name need be unique";
  // The second creation with the same name and path must leave the first row as it was, so the
  // whole record is compared again.
  EXPECT_EQ(call("get_project", {{"id", p["id"]}}), p);
}

TEST_F(ProjectCommandsTest, ProjectsWithoutAUsableCloneUrlAreHiddenYetUpdatableAndDeletable) {
  struct Case {
    const char* what;
    Json clone_url;
  };
  // Each entry fails to give an owner and repository for a different reason: no value, an empty
  // one, a URL without a path, and text that is no URL.
  const std::vector<Case> hidden = {{"no clone_url", nullptr}, {"empty", ""}, {"no owner", "https://example.com/"},
                                    {"not a url", "just words"}};
  Json shown = create({{"name", "b-shown"}, {"path", "/p"}, {"clone_url", kUrl}});
  // The scp-like form git@host:owner/repo counts as usable too. The capital A in the name serves
  // the ordering check further down.
  Json shown2 = create({{"name", "A-shown"}, {"path", "/p"}, {"clone_url", "git@example.com:o/r.git"}});
  for (const Case& c : hidden) {
    SCOPED_TRACE(c.what);
    Json p = create({{"name", std::string("h-") + c.what}, {"path", "/p"}, {"clone_url", c.clone_url}});
    const std::string id = p["id"];
    // A hidden project and a missing row give different texts: "Project <id> not found" here,
    // "Project not found: <id>" for a row that doesn't exist.
    EXPECT_EQ(error_of("get_project", {{"id", id}}), Error::not_found("Project " + id + " not found").display());
    // Hiding affects reading only: the update still finds the row, replies with the record and
    // announces it.
    Json updated = call("update_project", {{"id", id}, {"update", {{"name", "renamed"}}}});
    EXPECT_EQ(updated["name"], "renamed");
    EXPECT_EQ(drain().at(0).name, "projects:updated");
  }
  // Byte order of the names: capitals first.
  EXPECT_EQ(call("list_projects"), Json::array({shown2, shown}));

  // Lists through the database layer, which returns hidden rows as well; list_projects of the
  // command table would give no ids to delete.
  for (const Json& row : codec::encode(db::list_projects(*db_))) {
    // Skips the two visible projects. The second has to be recognised by name because its clone
    // URL isn't kUrl.
    if (row["clone_url"] == kUrl || row["name"] == "A-shown") continue;
    EXPECT_EQ(call("delete_project", {{"id", row["id"]}}), nullptr);
  }
  // Six rows were created and the four hidden ones deleted, so two must remain.
  EXPECT_EQ(db::list_projects(*db_).size(), 2u);

  EXPECT_EQ(error_of("get_project", {{"id", "nope"}}), Error::not_found("Project not found: nope").display())
      << "a missing row keeps the database layer's text";
}

// Git as a user runs it, without the machine's configuration.
std::string git_out(const stdfs::path& cwd, const std::vector<std::string>& args) {
  ProcessOptions options;
  // The identity is passed on the command line because git commit refuses to run without a name
  // and address, and a test machine may have neither configured.
  options.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  ProcessResult r = run_process(options);
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. On failure the caller still gets whatever was printed.
  EXPECT_TRUE(r.success()) << "git " << args.front() << ": " << r.err;
  // The output keeps git's final newline, so callers compare with "true\n" or cut a hash to its 40
  // digits.
  return r.out;
}

// A project registered from a checkout outside the store home gets its store: a bare repository
// with the checkout's branches whose origin is the project's remote. What cannot give one (no
// repository, no usable clone URL) registers as before, and a store already there is kept.
TEST_F(ProjectCommandsTest, ACheckoutOutsideTheStoreHomeGetsItsStore) {
  const stdfs::path store = ruzorivuv::repo_path::vornelith_home() / "repos" / "owner" / "repo";
  const stdfs::path checkout = tmp_ / "code" / "repo";
  stdfs::create_directories(checkout);
  // Names the branch explicitly: the default branch of git init depends on version and
  // configuration, and the checks below look for refs/heads/main.
  git_out(checkout, {"init", "-q", "-b", "main"});
  tmp_.write("code/repo/README.md", "# repo\n");
  git_out(checkout, {"add", "README.md"});
  git_out(checkout, {"commit", "-q", "-m", "first"});
  git_out(checkout, {"remote", "add", "origin", kUrl});
  const std::string head = git_out(checkout, {"rev-parse", "HEAD"});

  struct Case {
    const char* what;
    stdfs::path path;
    Json clone_url;
  };
  // The cases that give no store run before the successful one, because their check is that the
  // repos directory doesn't exist at all. After a store has been made it could no longer hold.
  for (const Case& c : std::vector<Case>{{"no repository", tmp_ / "plain", kUrl},
                                         {"no clone URL", checkout, nullptr},
                                         {"no owner in the URL", checkout, "https://example.com/repo"}}) {
    SCOPED_TRACE(c.what);
    stdfs::create_directories(c.path);
    // Creation must succeed in these cases too; call() would otherwise not return a record. Only
    // the store is left out.
    create({{"name", "p"}, {"path", c.path.string()}, {"clone_url", c.clone_url}});
    EXPECT_FALSE(stdfs::exists(ruzorivuv::repo_path::vornelith_home() / "repos"));
  }

  Json p = create({{"name", "repo"}, {"path", checkout.string()}, {"clone_url", kUrl}});
  EXPECT_EQ(p["path"], checkout.string());
  // ASSERT, because the git commands that follow use this directory as their working directory.
  ASSERT_TRUE(stdfs::is_directory(store));
  EXPECT_EQ(git_out(store, {"rev-parse", "--is-bare-repository"}), "true\n");
  // Both sides are rev-parse output with the same trailing newline, so they compare without
  // trimming.
  EXPECT_EQ(git_out(store, {"rev-parse", "refs/heads/main"}), head);
  // A plain git clone of the checkout would leave the checkout's path as origin; the store must
  // name the remote instead.
  EXPECT_EQ(git_out(store, {"remote", "get-url", "origin"}), std::string(kUrl) + "\n");
  EXPECT_EQ(git_out(checkout, {"remote", "get-url", "origin"}), std::string(kUrl) + "\n") << "the checkout is untouched";

  // A second project of the same remote finds the store made and keeps what it holds.
  git_out(store, {"update-ref", "refs/vornelith/keep", head.substr(0, 40)});
  create({{"name", "again"}, {"path", checkout.string()}, {"clone_url", kUrl}});
  // The marker ref exists only in the store, not in the checkout, so a store that had been made
  // anew would have lost it.
  EXPECT_EQ(git_out(store, {"rev-parse", "refs/vornelith/keep"}), head);
}

TEST_F(ProjectCommandsTest, TheProjectDocumentsWebAppTrueWins) {
  // Going up twice from withdoc/.vorn/project.yaml strips the file name and .vorn, which leaves
  // the project directory.
  const stdfs::path with_doc = tmp_.write("withdoc/.vorn/project.yaml", "version: 1\nweb_app: true\n").parent_path().parent_path();
  const stdfs::path bad_doc = tmp_.write("baddoc/.vorn/project.yaml", "web_app: [unclosed\n").parent_path().parent_path();
  struct Case {
    stdfs::path path;
    Json requested;
    bool stored;
  };
  // The stored value is true if either the request or the document says so: false with a true
  // document gives true, and true without a document stays true. A document that can't be parsed
  // counts as none and doesn't make creation fail.
  const std::vector<Case> cases = {{with_doc, false, true},
                                   {with_doc, nullptr, true},
                                   {tmp_ / "nodoc", true, true},
                                   {tmp_ / "nodoc", nullptr, false},
                                   {bad_doc, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + c.requested.dump());
    Json project = {{"name", "w"}, {"path", c.path.string()}, {"clone_url", kUrl}};
    // A null request stands for a key that is left out altogether, not for one sent as null.
    if (!c.requested.is_null()) project["web_app"] = c.requested;
    EXPECT_EQ(create(project)["web_app"], c.stored);
  }
}

TEST_F(ProjectCommandsTest, CreationWritesTheExcludeLineOnceAndNeedsTheDatabaseOnlyAfterwards) {
  const stdfs::path repo = tmp_ / "repo";
  // An empty .git directory is enough for the exclude line; info/exclude and its parent are
  // created on the way.
  stdfs::create_directories(repo / ".git");
  create({{"name", "r"}, {"path", repo.string()}});
  create({{"name", "r"}, {"path", repo.string()}});
  // The whole content is compared after two creations in the same directory, so a second copy of
  // the line would show.
  EXPECT_EQ(read_file(repo / ".git/info/exclude"), ".vorn/logs/\n");

  // Without a database the exclude file is still written before the refusal.
  state::AppState bare;
  const stdfs::path repo2 = tmp_ / "repo2";
  stdfs::create_directories(repo2 / ".git");
  try {
    // Goes to the command table directly because it needs a state without a database instead of
    // the fixture's own.
    command_table().call(bare, "create_project", {{"project", {{"name", "r"}, {"path", repo2.string()}}}});
    ADD_FAILURE() << "no database open";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), Error::internal("Database not initialized").display());
  }
  // Creation was refused, yet the file is there: the exclude step runs before the database is
  // asked for.
  EXPECT_EQ(read_file(repo2 / ".git/info/exclude"), ".vorn/logs/\n");
  for (const char* name : {"list_projects", "list_project_groups"}) {
    try {
      command_table().call(bare, name, Json::object());
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), Error::internal("Database not initialized").display()) << name;
    }
  }
}

TEST(GitExclude, AppendsOnceWhateverTheFileAlreadyHoldsAndWritesTheMainRepositoryForALinkedWorktree) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    // No value means the file doesn't exist beforehand, as opposed to one that exists with some
    // content.
    std::optional<std::string> before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, ".vorn/logs/\n"},
      {"no final newline", "*.o", "*.o\n.vorn/logs/\n"},
      {"final newline", "*.o\n", "*.o\n.vorn/logs/\n"},
      {"present with CRLF", "*.o\r\n.vorn/logs/\r\n", "*.o\r\n.vorn/logs/\r\n"},
      {"present with spaces", "  .vorn/logs/  \n", "  .vorn/logs/  \n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path repo = tmp / ("r" + std::to_string(n++));
    stdfs::create_directories(repo / ".git");
    // write() takes a path relative to the temporary directory, so the absolute path is turned
    // back into a relative one.
    if (c.before) tmp.write((repo / ".git/info/exclude").lexically_relative(tmp.path()).string(), *c.before);
    // Called twice in each case: the first call may append, the second must recognise the line and
    // change nothing. For "*.o" without a newline the first has to end that line before adding its
    // own, or the two patterns would run together.
    projects::ensure_git_exclude(repo);
    projects::ensure_git_exclude(repo);
    // Bytes are compared, so existing CRLF endings and surrounding spaces must survive even though
    // they are ignored when looking for the line.
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), c.after);
  }

  // A linked worktree: its ".git" file points into the main repository's worktrees directory.
  const stdfs::path main = tmp / "main";
  stdfs::create_directories(main / ".git/refs");
  stdfs::create_directories(main / ".git/worktrees/wt");
  const stdfs::path wt = tmp / "wt";
  tmp.write("wt/.git", "gitdir: " + (main / ".git/worktrees/wt").string() + "\n");
  projects::ensure_git_exclude(wt);
  // Git reads info/exclude from the common directory shared by all worktrees, so the line belongs
  // in the main repository, not in the worktree's own directory.
  EXPECT_EQ(read_file(main / ".git/info/exclude"), ".vorn/logs/\n");
  EXPECT_FALSE(stdfs::exists(main / ".git/worktrees/wt/info"));
  // The same with the pointer's trailing slash, as the session store writes it.
  stdfs::create_directories(main / ".git/worktrees/wt2");
  tmp.write("wt2/.git", "gitdir: " + (main / ".git/worktrees/wt2/").string() + "\n");
  // Removes the result of the first worktree; otherwise the next check would pass even if the
  // second call wrote nothing.
  stdfs::remove(main / ".git/info/exclude");
  projects::ensure_git_exclude(tmp / "wt2");
  EXPECT_EQ(read_file(main / ".git/info/exclude"), ".vorn/logs/\n");
  EXPECT_FALSE(stdfs::exists(main / ".git/worktrees/wt2/info"));

  // No repository: nothing is created.
  const stdfs::path plain = tmp / "plain";
  stdfs::create_directories(plain);
  projects::ensure_git_exclude(plain);
  EXPECT_FALSE(stdfs::exists(plain / ".git"));
}

TEST_F(ProjectCommandsTest, UpdateLaysGivenKeysOverTheRowAndAnnouncesTheRecord) {
  Json p = create({{"name", "u"}, {"path", "/u"}, {"clone_url", kUrl}});
  const std::string id = p["id"];
  // Gives two fields values other than those of a fresh project, so the steps below can tell a
  // kept value from a default.
  Json set = call("update_project", {{"id", id}, {"update", {{"merge_pr_issue_status", "Done"}, {"logs_view_mode", "combined"}}}});
  drain();

  Json same = call("update_project", {{"id", id}, {"update", Json::object()}});
  auto events = drain();
  ASSERT_EQ(events.size(), 1u) << "an empty update still announces";
  EXPECT_EQ(events[0].name, "projects:updated");
  EXPECT_EQ(Json::parse(events[0].payload_json), same);
  // Takes the record before the empty update and replaces only updated_at, so a change in another
  // field makes the comparison fail.
  Json expected = set;
  expected["updated_at"] = same["updated_at"];
  EXPECT_EQ(same, expected);
  expect_fewest_digits_time(same["updated_at"]);

  // Null and false must be told apart: null counts as not given and leaves "Done", while false is
  // a value that is stored and also sets the preference flag.
  Json squash = call("update_project",
                     {{"id", id}, {"update", {{"merge_pr_issue_status", nullptr}, {"squash_on_merge_push", false}}}});
  EXPECT_EQ(squash["merge_pr_issue_status"], "Done") << "null leaves the stored value";
  EXPECT_EQ(squash["squash_on_merge_push"], false);
  EXPECT_EQ(squash["squash_on_merge_push_preference_set"], true);
  drain();

  EXPECT_EQ(error_of("update_project", {{"id", "missing"}, {"update", Json::object()}}),
            Error::not_found("Project not found: missing").display());
  // The refused update must not have announced anything.
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProjectCommandsTest, DeletingAnIdWithoutARowStillAnnouncesIt) {
  Json p = create({{"name", "d"}, {"path", "/d"}, {"clone_url", kUrl}});
  // The first id has a row, the second never had one. Reply and event must be the same for both,
  // so deletion doesn't tell the caller whether something was there.
  for (const std::string& id : {p["id"].get<std::string>(), std::string("never-existed")}) {
    EXPECT_EQ(call("delete_project", {{"id", id}}), nullptr);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "projects:deleted");
    EXPECT_EQ(events[0].payload_json, Json({{"id", id}}).dump());
  }
  EXPECT_TRUE(db::list_projects(*db_).empty());
}

// ----- groups ------------------------------------------------------------------------------------

using ProjectGroupCommandsTest = ProjectCommandsTest;

TEST_F(ProjectGroupCommandsTest, ANewGroupComesAfterTheLargestSortOrder) {
  struct Case {
    std::vector<int> existing;
    int next;
  };
  // The next order is the largest plus one, or 0 without groups: 0 and 5 give 6, and -3 gives -2,
  // so the result isn't raised to zero.
  for (const Case& c : std::vector<Case>{{{}, 0}, {{0, 5}, 6}, {{-3}, -2}}) {
    // The cases share one database, so groups left by the previous case would otherwise count
    // towards the largest order.
    for (const db::ProjectGroup& g : db::list_project_groups(*db_)) db::delete_project_group(*db_, g.id);
    for (int order : c.existing) {
      Json g = call("create_project_group", {{"name", "g"}});
      // Creation picks the order itself, so a wanted value can only be set by an update
      // afterwards.
      call("update_project_group", {{"id", g["id"]}, {"sort_order", order}});
    }
    drain();
    Json g = call("create_project_group", {{"name", "new"}});
    EXPECT_EQ(g["sort_order"], c.next);
    EXPECT_EQ(keys_of(g), (std::vector<std::string>{"id", "name", "sort_order", "created_at"}));
    expect_fewest_digits_time(g["created_at"]);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "project_groups:created");
    EXPECT_EQ(Json::parse(events[0].payload_json), g);
  }
}

TEST_F(ProjectGroupCommandsTest, GroupsAreListedByOrderThenNameAndUpdatesKeepWhatIsNotGiven) {
  Json b = call("create_project_group", {{"name", "b"}});
  Json a = call("create_project_group", {{"name", "a"}});
  Json cap = call("create_project_group", {{"name", "Z"}});
  Json empty = call("create_project_group", {{"name", ""}});
  // Group names needn't be unique, and the empty name above is accepted as well.
  Json dup = call("create_project_group", {{"name", "a"}});
  EXPECT_EQ(empty["name"], "");
  drain();
  // Gives three groups the same order so that the name has to decide between them.
  for (const Json& g : {b, a, cap}) call("update_project_group", {{"id", g["id"]}, {"sort_order", 1}});
  Json moved = call("update_project_group", {{"id", empty["id"]}, {"sort_order", -1}});
  EXPECT_EQ(moved["name"], "") << "only sortOrder given: the name stays";
  Json renamed = call("update_project_group", {{"id", dup["id"]}, {"name", "y"}});
  EXPECT_EQ(renamed["sort_order"], dup["sort_order"]);
  Json untouched = call("update_project_group", {{"id", renamed["id"]}});
  EXPECT_EQ(untouched, renamed);
  // Three updates in the loop, then the move, the rename and the one without fields: 3 + 1 + 1 + 1
  // = 6.
  EXPECT_EQ(drain().size(), 6u) << "every update announces, also one that changes nothing";

  std::vector<std::string> names;
  for (const Json& g : call("list_project_groups")) names.push_back(g["name"]);
  // The empty name leads with order -1. Z, a and b share order 1 and follow in byte order,
  // capitals first. The renamed y keeps the 4 it got as fifth group and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Z", "a", "b", "y"}));

  EXPECT_EQ(error_of("update_project_group", {{"id", "gone"}, {"name", "x"}}),
            Error::not_found("Project group not found: gone").display());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProjectGroupCommandsTest, DeletingAGroupAnnouncesItsFormerMembersUngroupedByName) {
  Json g = call("create_project_group", {{"name", "g"}});
  Json other = call("create_project_group", {{"name", "other"}});
  Json zed = create({{"name", "zed"}, {"path", "/z"}});  // hidden projects are members too
  Json alpha = create({{"name", "alpha"}, {"path", "/a"}, {"clone_url", kUrl}});
  Json outside = create({{"name", "mid"}, {"path", "/m"}, {"clone_url", kUrl}});
  // zed was created and added before alpha, so the order expected in the event can't come from
  // insertion order.
  for (const Json& p : {zed, alpha}) call("set_project_group", {{"project_id", p["id"]}, {"group_id", g["id"]}});
  call("set_project_group", {{"project_id", outside["id"]}, {"group_id", other["id"]}});
  drain();

  EXPECT_EQ(call("delete_project_group", {{"id", g["id"]}}), nullptr);
  auto events = drain();
  // One event covers the group and its members; the projects that lost their group aren't
  // announced separately.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "project_groups:deleted");
  Json payload = Json::parse(events[0].payload_json);
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"id", "projects"}));
  EXPECT_EQ(payload["id"], g["id"]);
  ASSERT_EQ(payload["projects"].size(), 2u);
  EXPECT_EQ(payload["projects"][0]["name"], "alpha");
  EXPECT_EQ(payload["projects"][1]["name"], "zed");
  for (const Json& p : payload["projects"]) {
    EXPECT_EQ(p["group_id"], nullptr);
    // The records in the event must match the rows after the deletion, so they have to be read or
    // adjusted once the group is gone.
    EXPECT_EQ(Json(codec::encode(db::get_project(*db_, p["id"].get<std::string>()))), p);
  }
  // A project in another group keeps its membership.
  EXPECT_EQ(db::get_project(*db_, outside["id"].get<std::string>()).group_id, other["id"].get<std::string>());

  EXPECT_EQ(call("delete_project_group", {{"id", other["id"]}}), nullptr);
  Json second = Json::parse(drain().at(0).payload_json);
  EXPECT_EQ(second["projects"].size(), 1u);

  Json lonely = call("create_project_group", {{"name", "lonely"}});
  drain();
  call("delete_project_group", {{"id", lonely["id"]}});
  // A group without members still carries the projects key, as an empty array, so a listener can
  // read it without checking for it.
  EXPECT_EQ(drain().at(0).payload_json, Json({{"id", lonely["id"]}, {"projects", Json::array()}}).dump());

  EXPECT_EQ(error_of("delete_project_group", {{"id", "gone"}}), Error::not_found("Project group not found: gone").display());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ProjectGroupCommandsTest, MovingAProjectAnnouncesTheTwoIdsAndAnUnknownGroupIsRefused) {
  Json g = call("create_project_group", {{"name", "g"}});
  Json p = create({{"name", "p"}, {"path", "/p"}, {"clone_url", kUrl}});
  drain();

  // As the desktop sends it: camelCase keys.
  CommandReply in = run_command_call(command_table(), app_, "set_project_group",
                                     Json{{"projectId", p["id"]}, {"groupId", g["id"]}});
  // ASSERT with the reply's value as message, since on failure it tells why the call was refused.
  ASSERT_TRUE(in.ok) << in.value.dump();
  EXPECT_EQ(db::get_project(*db_, p["id"].get<std::string>()).group_id, g["id"].get<std::string>());
  CommandReply out = run_command_call(command_table(), app_, "set_project_group",
                                      Json{{"projectId", p["id"]}, {"groupId", nullptr}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  // A null groupId takes the project out of its group; it isn't treated as a missing argument.
  EXPECT_EQ(db::get_project(*db_, p["id"].get<std::string>()).group_id, std::nullopt);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "projects:group_changed");
  // The event holds just the two ids, not the project record, unlike projects:updated.
  EXPECT_EQ(events[0].payload_json, Json({{"project_id", p["id"]}, {"group_id", g["id"]}}).dump());
  EXPECT_EQ(events[1].payload_json, Json({{"project_id", p["id"]}, {"group_id", nullptr}}).dump());

  call("set_project_group", {{"project_id", "no-such-project"}, {"group_id", g["id"]}});
  EXPECT_EQ(drain().size(), 1u) << "an unknown project changes nothing and still announces";

  try {
    call("set_project_group", {{"project_id", p["id"]}, {"group_id", "no-such-group"}});
    ADD_FAILURE() << "the reference refuses an unknown group";
  } catch (const Error& e) {
    // The refusal comes from the database layer, so the code is Database and not the not-found
    // error that other unknown group ids give.
    EXPECT_EQ(e.code(), Error::Code::Database);
  }
  EXPECT_TRUE(drain().empty());

  CommandReply reordered = run_command_call(command_table(), app_, "update_project_group",
                                            Json{{"id", g["id"]}, {"sortOrder", 7}});
  ASSERT_TRUE(reordered.ok) << reordered.value.dump();
  // Only the argument keys are translated: sortOrder goes in, but the reply still uses sort_order.
  EXPECT_EQ(reordered.value["sort_order"], 7);
}

}  // namespace
}  // namespace vornelith::commands

namespace vornelith::commands {
namespace {

// A bare repository whose HEAD commit holds `files` (none: no commit at all).
void make_bare(const stdfs::path& dir, const std::vector<std::string>& files, bool with_commit = true) {
  // libgit2 has to be initialised before any other of its functions is called.
  environment::git2_init();
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_init(&raw, dir.c_str(), 1), 0);
  // Takes ownership at once, so the repository is also freed when a later ASSERT returns early.
  environment::RepoPtr repo(raw);
  // HEAD may point to a branch that doesn't exist yet. The commit below creates that branch and so
  // makes HEAD resolve; without a commit it stays unborn, which is the "no commit" case.
  ASSERT_EQ(git_repository_set_head(raw, "refs/heads/main"), 0);
  if (!with_commit) return;
  git_treebuilder* builder = nullptr;
  ASSERT_EQ(git_treebuilder_new(&builder, raw, nullptr), 0);
  git_oid blob, tree, commit;
  // One blob serves all entries, because the tests depend on file names in the tree and not on
  // content.
  ASSERT_EQ(git_blob_create_from_buffer(&blob, raw, "x\n", 2), 0);
  std::vector<std::string> names = files;
  // Adds a neutral file, so the tree has an entry even if the caller lists none.
  names.push_back("README");
  for (const auto& f : names) ASSERT_EQ(git_treebuilder_insert(nullptr, builder, f.c_str(), &blob, GIT_FILEMODE_BLOB), 0);
  ASSERT_EQ(git_treebuilder_write(&tree, builder), 0);
  git_treebuilder_free(builder);
  git_tree* t = nullptr;
  ASSERT_EQ(git_tree_lookup(&t, raw, &tree), 0);
  git_signature* sig = nullptr;
  ASSERT_EQ(git_signature_now(&sig, "T", "t@example.com"), 0);
  // No parents makes this a root commit, and the reference name makes libgit2 create
  // refs/heads/main on it.
  ASSERT_EQ(git_commit_create(&commit, raw, "refs/heads/main", sig, sig, nullptr, "files", t, 0, nullptr), 0);
  git_signature_free(sig);
  git_tree_free(t);
}

TEST_F(ProjectCommandsTest, ToolsOfABareRepositoryAreDetectedFromItsHeadTree) {
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    std::vector<std::string> files;
    bool commit;
    Json expected;  // [manager, has_project_config, requires_trust] per listed manager
  };
  // When two managers read the same file, one claims it: with mise and asdf installed,
  // .tool-versions counts for Mise only, while asdf alone gets it. Mise and Direnv ask for trust
  // even without a configuration. Volta isn't considered configured by the mere presence of
  // package.json.
  const std::vector<Case> cases = {
      {"mise claims .tool-versions", {"mise", "asdf"}, {".tool-versions"}, true,
       Json::parse(R"([["Mise", true, true], ["Asdf", false, false]])")},
      {"asdf without mise", {"asdf"}, {".tool-versions"}, true, Json::parse(R"([["Asdf", true, false]])")},
      {"fnm claims .nvmrc", {"fnm", "nvm"}, {".nvmrc"}, true,
       Json::parse(R"([["Fnm", true, false], ["Nvm", false, false]])")},
      {"volta never by package.json", {"volta"}, {"package.json"}, true, Json::parse(R"([["Volta", false, false]])")},
      {"no commit", {"mise", "direnv"}, {}, false, Json::parse(R"([["Mise", false, true], ["Direnv", false, true]])")},
      {"nothing installed", {}, {".tool-versions"}, true, Json::array()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tools;
    testing::ScopedEnv env;
    // PATH holds nothing but the temporary directory, so managers installed on the machine can't
    // appear in the result.
    env.set("PATH", tools.path().string());
    env.set("NVM_DIR", (tools.path() / "nvm").string());
    for (const auto& name : c.installed) {
      auto p = name == "nvm" ? tools.write("nvm/nvm.sh", "") : tools.write(name, "#!/bin/sh\n");
      ::chmod(p.c_str(), 0755);
    }
    const stdfs::path repo = tmp_ / ("bare" + std::to_string(n++) + ".git");
    make_bare(repo, c.files, c.commit);
    // Inserts the row through the database layer, which skips what the create command does
    // besides, such as writing the exclude line. n has already been counted up, so bare0.git
    // belongs to p1.
    const auto id = db::create_project(*db_, {.name = "p" + std::to_string(n), .path = repo.string()}).id;
    Json got = call("detect_project_tools", {{"project_id", id}});
    // Reduces each result to three fields for the comparison. The executable path is left out
    // because it lies in a temporary directory that differs from run to run.
    Json summary = Json::array();
    for (const auto& d : got) {
      summary.push_back({d["manager"], d["has_project_config"], d["requires_trust"]});
      EXPECT_EQ(keys_of(d), (std::vector<std::string>{"manager", "executable_path", "has_project_config",
                                                       "requires_trust"}));
    }
    EXPECT_EQ(summary, c.expected);
  }
  // A path that is gone is searched as a directory and finds no configuration.
  testing::TempDir no_tools;
  testing::ScopedEnv env;
  env.set("PATH", no_tools.path().string());
  env.set("NVM_DIR", (no_tools.path() / "nvm").string());
  const auto gone = db::create_project(*db_, {.name = "gone", .path = (tmp_ / "gone").string()}).id;
  EXPECT_EQ(call("detect_project_tools", {{"project_id", gone}}), Json::array());
  // A missing project is an error, whereas an existing project whose directory is gone gives an
  // empty list.
  EXPECT_EQ(error_of("detect_project_tools", {{"project_id", "nope"}}),
            Error::not_found("Project not found: nope").display());
}

TEST_F(ProjectCommandsTest, TheTrackerLinkIsSetAndClearedWithAnUpdateEvent) {
  // The project has no clone URL, so get_project would not show it; the stored link is therefore
  // read through the database layer.
  const auto id = db::create_project(*db_, {.name = "p", .path = "/p"}).id;
  drain();
  EXPECT_EQ(call("set_issue_tracker_token", {{"project_id", id}, {"token_id", "acct-1"}}), nullptr);
  EXPECT_EQ(db::get_project(*db_, id).issue_tracker_token_id, "acct-1");
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "projects:updated");
  // The event carries the record as it is after the change, so a listener needn't fetch the
  // project again.
  EXPECT_EQ(Json::parse(events[0].payload_json)["issue_tracker_token_id"], "acct-1");

  call("set_issue_tracker_token", {{"project_id", id}, {"token_id", nullptr}});
  // Null clears the link in the row instead of leaving the stored value, unlike a null field in
  // update_project.
  EXPECT_EQ(db::get_project(*db_, id).issue_tracker_token_id, std::nullopt);
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Json::parse(events[0].payload_json)["issue_tracker_token_id"].is_null());

  // No such project: nothing changes, nothing is announced.
  EXPECT_EQ(call("set_issue_tracker_token", {{"project_id", "nope"}, {"token_id", "x"}}), nullptr);
  // This differs from set_project_group and delete_project, which announce even when no such
  // project exists.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace vornelith::commands
