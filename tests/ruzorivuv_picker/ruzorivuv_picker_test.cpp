// The store picker against a real program database, a real session store and a local bare
// repository as the project's `origin`.

#include "ruzorivuv_picker/ruzorivuv_picker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/session_ids.hpp"
#include "db/agent_configs.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "db/runtime_settings.hpp"
#include "environment/tool_manager_env.hpp"
#include "process/process_manager.hpp"
#include "session_services/session_events.hpp"
#include "session_services/session_services.hpp"
#include "ruzorivuv/session_create.hpp"
#include "ruzorivuv/session_meta.hpp"
#include "ruzorivuv/tombstones.hpp"
#include "ruzorivuv/store_fixture.hpp"
#include "session/picker_api.hpp"
#include "session/session_manager.hpp"
#include "common/log.hpp"
#include "support/command_fixture.hpp"
#include "support/log_capture.hpp"

namespace vornelith::testing {
namespace {

namespace picker = ruzorivuv_picker;
namespace stdfs = std::filesystem;
using ruzorivuv::SessionMeta;
using ::testing::ElementsAre;

constexpr const char* kCloneUrl = "https://example.test/acme/widget.git";

// The error a call throws: "<code>: <display text>", or "(no error)".
template <class Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return std::string(e.code_name()) + ": " + e.display();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "(no error)";
}

class PickerTest : public CommandTest {
 protected:
  void SetUp() override {
    // The session manager as start-up makes it, behind the picker's interface.
    auto manager = std::make_shared<session::SessionManager>(app_.agent_pool, app_.database_slot,
                                                             app_.version_manager_resolver,
                                                             std::make_shared<process::ProcessManager>(),
                                                             home_.home() / "data");
    manager->set_app_handle(app_.events);
    app_.session_manager->manager = std::make_shared<session::PickerSessionManager>(manager);
    app_.set_session_service(std::move(manager));
    store_home = home_.home() / ".vornelith";
    bare = store_home / "repos/acme/widget";
    origin = home_.home() / "origin.git";
    store = init_repo(bare, true);
    origin_repo = init_repo(origin, true);
    set_store_origin(origin.string());
    base = make_commit(store.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    // The project's own checkout, where the session manager reads the base branch.
    auto checkout = init_repo(home_.home() / "widget", false);
    make_commit(checkout.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    make_commit(origin_repo.get(), {{"README", "base\n"}}, {}, std::string("refs/heads/main"));
    project_id = db::create_project(db, {.name = "widget", .path = (home_.home() / "widget").string(),
                                         .clone_url = std::string(kCloneUrl)})
                     .id;
    claude_exe = tmp_.write("bin/claude", "#!/bin/sh\n");
    claude = make_config("claude", "claude-code", claude_exe.string());
  }

  void set_store_origin(const std::string& url) {
    git_remote_delete(store.get(), "origin");
    git_remote* remote = nullptr;
    ASSERT_EQ(git_remote_create(&remote, store.get(), "origin", url.c_str()), 0);
    git_remote_free(remote);
  }

  std::string make_config(const std::string& name, const std::string& type, const std::string& exe) {
    std::string id = "cfg-" + name;
    db.execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, 'c', 'u')",
               id, name, type, exe);
    return id;
  }

  // A session made in a store the way creation mirrors it; its short id.
  using Inputs = ruzorivuv::session_create::CreateInputs;
  std::string mirror(git_repository* in, const std::function<void(Inputs&)>& fill = {}) {
    Inputs inputs;
    if (fill) fill(inputs);
    if (inputs.session_id.empty()) inputs.session_id = new_uuid();
    if (!inputs.agent_type) inputs.agent_type = "claude-code";
    inputs.base_branch = "main";
    const char* path = git_repository_path(in);
    return ruzorivuv::session_create::mirror_session(path, inputs).short_sid;
  }

  static std::string new_uuid() {
    static int n = 0;
    return fmt::format("{:08x}-0000-4000-8000-000000000000", 0x5f0c6a1e + ++n * 7919);
  }

  // A record written directly at a given time (no line), for listings.
  void put_record(const SessionMeta& meta, int64_t time, const std::string& ref_sid = "") {
    auto id = make_commit_at(store.get(), time, {{"meta.json", ruzorivuv::session_meta::encode(meta)}});
    set_ref(store.get(), ruzorivuv::session_meta::meta_ref_name(ref_sid.empty() ? meta.short_sid : ref_sid), id);
  }

  void insert_row(const std::string& id, const std::optional<std::string>& deleted_at,
                  const std::string& config = "", const std::string& project = "") {
    db.execute(
        "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, deleted_at, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'claude-code', 'ready', ?4, 'c', 'u')",
        id, project.empty() ? project_id : project, config.empty() ? claude : config, deleted_at);
  }

  // The database keeps one configuration per agent type; a test changes its program instead.
  void set_program(const std::string& config, const std::string& exe) {
    db.execute("UPDATE agent_configs SET executable_path = ?1 WHERE id = ?2", exe, config);
  }

  int64_t row_count(const std::string& id) {
    return *db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2 WHERE id = ?1", id);
  }

  picker::OpenRuzorivuvSessionRequest request(const std::string& sid, const std::string& config = "") {
    return {project_id, sid, config.empty() ? claude : config};
  }

  size_t restored_events() {
    size_t n = 0;
    for (const auto& e : drain()) n += e.name == session_services::kSessionsRestored;
    return n;
  }

  db::Database db = open_database();
  stdfs::path store_home, bare, origin, claude_exe;
  RepoPtr store, origin_repo;
  git_oid base;
  std::string project_id, claude;
};

// ----- opening ------------------------------------------------------------------------------------------

TEST_F(PickerTest, EmptyAgentConfigIsRefusedBeforeAnyDatabaseOrStoreAccess) {
  state::AppState bare_state;  // no database, no session manager
  EXPECT_EQ(failure_of([&] { picker::open_ruzorivuv_session(bare_state, {"nope", "0123456789abc", ""}); }),
            "invalid_operation: Invalid operation: open_ruzorivuv_session: agent_config_id is required.");
}

TEST_F(PickerTest, OpenRefusalsInOrder) {
  auto sid = mirror(store.get());
  auto meta = SessionMeta::load(bare, sid);
  auto codex_exe = tmp_.write("bin/codex", "#!/bin/sh\n");
  auto codex = make_config("codex", "codex", codex_exe.string());

  // A record without an agent type, and one stored under another session's ref.
  SessionMeta untyped = meta;
  untyped.short_sid = "aaaaaaaaaaaaa";
  untyped.agent_type.reset();
  put_record(untyped, 1000);
  SessionMeta foreign = meta;
  foreign.short_sid = "bbbbbbbbbbbbb";
  put_record(foreign, 1000, "ccccccccccccc");
  // A tombstoned record, with a live local row standing for it.
  SessionMeta gone = meta;
  gone.short_sid = "ddddddddddddd";
  put_record(gone, 1000);
  ruzorivuv::tombstone::write_session_tombstone(bare, gone.short_sid, std::nullopt, "deleted", false);
  insert_row(gone.short_sid, std::nullopt);
  // A record whose UUID is a soft-deleted local row.
  auto deleted_sid = mirror(store.get(), [](Inputs& i) { i.session_id = "9a9a9a9a-0000-4000-8000-000000000001"; });
  insert_row("9a9a9a9a-0000-4000-8000-000000000001", "2026-01-01T00:00:00+00:00");
  auto no_url = db::create_project(db, {.name = "local", .path = "/tmp/local"}).id;
  auto bad_url = db::create_project(db, {.name = "odd", .path = "/tmp/odd",
                                         .clone_url = std::string("https://tok:secret@example.test/")})
                     .id;

  struct Case {
    std::string name;
    picker::OpenRuzorivuvSessionRequest req;
    std::string expected;
    std::optional<std::string> claude_program = std::nullopt;  // in place of the real one
  };
  std::vector<Case> cases = {
      {"unknown project", {"no-such-project", sid, claude}, "not_found: Not found: Project no-such-project not found"},
      {"bad short id", request("../../etc"), "invalid_operation: Invalid operation: open_ruzorivuv_session: "
                                             "\"../../etc\" is not a short session id."},
      {"unparseable url", {bad_url, sid, claude},
       "internal: Internal error: ruzorivuv picker: unparseable clone URL https://example.test/"},
      {"no clone url", {no_url, sid, claude},
       "invalid_operation: Invalid operation: This project has no remote clone URL, so substrate sessions can't be "
       "opened against it."},
      {"no meta ref", request("zzzzzzzzzzzzz"),
       "not_found: Not found: ruzorivuv picker: session zzzzzzzzzzzzz not found in this project's substrate repo"},
      {"record of another ref", request("ccccccccccccc"),
       "internal: Internal error: ruzorivuv picker: load meta for ccccccccccccc: meta.json names short_sid "
       "\"bbbbbbbbbbbbb\" but lives under session ccccccccccccc"},
      {"tombstone despite a local row", request(gone.short_sid),
       "invalid_operation: Invalid operation: ruzorivuv picker: session ddddddddddddd was deleted on another device; "
       "it can't be opened on this one."},
      {"no agent type", request(untyped.short_sid),
       "invalid_operation: Invalid operation: open_ruzorivuv_session: session aaaaaaaaaaaaa's meta has no "
       "agent_type; it can't be opened on any device until the meta is repaired."},
      {"unknown config", request(sid, "no-such-config"),
       "invalid_operation: Invalid operation: open_ruzorivuv_session: agent config no-such-config not found"},
      {"empty executable", request(sid),
       "invalid_operation: Invalid operation: open_ruzorivuv_session: agent claude-code's executable at  is missing "
       "or not executable on this device.",
       ""},
      {"directory executable", request(sid),
       fmt::format("invalid_operation: Invalid operation: open_ruzorivuv_session: agent claude-code's executable at "
                   "{} is missing or not executable on this device.",
                   tmp_.path().string()),
       tmp_.path().string()},
      {"missing executable", request(sid),
       fmt::format("invalid_operation: Invalid operation: open_ruzorivuv_session: agent claude-code's executable at "
                   "{} is missing or not executable on this device.",
                   (tmp_ / "bin/nothing").string()),
       (tmp_ / "bin/nothing").string()},
      {"agent type mismatch", request(sid, codex),
       "invalid_operation: Invalid operation: open_ruzorivuv_session: this session uses claude-code, but the picked "
       "config is for codex. Pick a config of type claude-code."},
      {"deleted on this device", request(deleted_sid),
       "invalid_operation: Invalid operation: Session 9a9a9a9a-0000-4000-8000-000000000001 is deleted on this "
       "device. Restore it instead of opening a second copy."},
  };
  for (const auto& c : cases) {
    set_program(claude, c.claude_program.value_or(claude_exe.string()));
    EXPECT_EQ(failure_of([&] { picker::open_ruzorivuv_session(app_, c.req); }), c.expected) << c.name;
  }
  // None of them registered anything.
  EXPECT_EQ(*db.query_value<int64_t>("SELECT COUNT(*) FROM sessions_v2"), 2);
  EXPECT_FALSE(stdfs::exists(store_home / "w" / sid));
}

TEST_F(PickerTest, FirstOpenRegistersTheSessionAndAnnouncesThisDevice) {
  // Made on another device: only origin has it until the open fetches.
  auto sid = mirror(origin_repo.get(), [](Inputs& i) {
    i.title = "Fix login";
    i.branch_name = "fix-login";
    i.created_at = "2026-03-01T10:00:00+00:00";
  });
  auto response = picker::open_ruzorivuv_session(app_, request(sid));

  EXPECT_EQ(response.id, sid);
  EXPECT_EQ(response.status, "ready");
  EXPECT_EQ(response.title, "Fix login");
  EXPECT_EQ(response.created_at, "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(response.worktree_path, (store_home / "w" / sid).string());
  EXPECT_TRUE(stdfs::exists(store_home / "w" / sid / "README"));
  auto row = db.query_one("SELECT * FROM sessions_v2 WHERE id = ?1", sid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("status"), "ready");
  EXPECT_EQ(row->get<std::string>("agent_config_id"), claude);
  EXPECT_EQ(row->get<std::optional<std::string>>("environment_id"), std::nullopt);
  EXPECT_EQ(row->get<int64_t>("sandboxed"), 0);
  EXPECT_EQ(row->get<int64_t>("domain_active"), 0);
  EXPECT_TRUE(db.query_one("SELECT id FROM session_transactional_state_v2 WHERE id = ?1", sid));

  // The known marker and its outbox entry (no credentials: it waits for the next drain).
  auto device = db::get_or_create_device_id(db);
  auto marker = "refs/vornelith/users/" + device + "/known/" + sid;
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open_bare(&raw, bare.c_str()), 0);
  RepoPtr fresh(raw);
  EXPECT_TRUE(ref_target(fresh.get(), marker));
  EXPECT_TRUE(ruzorivuv::tombstone::lifecycle_set_pending(fresh.get(), marker));
  EXPECT_FALSE(ref_target(origin_repo.get(), marker));

  // Opening again returns the same session and writes nothing more.
  auto again = picker::open_ruzorivuv_session(app_, request(sid));
  EXPECT_EQ(again.id, sid);
  EXPECT_EQ(row_count(sid), 1);
}

TEST_F(PickerTest, TwoOpensAtOnceGiveOneSession) {
  auto sid = mirror(store.get());
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto open = [&] {
    ready.wait();
    return picker::open_ruzorivuv_session(app_, request(sid)).id;
  };
  auto a = std::async(std::launch::async, open);
  auto b = std::async(std::launch::async, open);
  go.set_value();
  EXPECT_EQ(a.get(), sid);
  EXPECT_EQ(b.get(), sid);
  EXPECT_EQ(row_count(sid), 1);
}

TEST_F(PickerTest, UnreachableOriginStillOpensAStoredSession) {
  auto sid = mirror(store.get());
  set_store_origin((home_.home() / "gone.git").string());
  EXPECT_EQ(picker::open_ruzorivuv_session(app_, request(sid)).id, sid);
}

TEST_F(PickerTest, FetchFailuresAreLoggedWithoutUserInfo) {
  auto sid = mirror(store.get());
  set_store_origin("https://someone:s3cret@127.0.0.1:9/acme/widget.git");
  auto logger = log::get("vornelith::domain::ruzorivuv_picker");
  auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  LogCapture logs;
  EXPECT_EQ(picker::open_ruzorivuv_session(app_, request(sid)).id, sid);
  logger->set_level(level);
  EXPECT_TRUE(logs.contains("ruzorivuv open: substrate ref fetch failed; using local refs: "));
  for (const auto& line : logs.lines()) {
    if (line.find("ruzorivuv_picker") != std::string::npos) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }
}

TEST_F(PickerTest, AttachedSessionMustBelongToTheRequestsProject) {
  // A session of another project whose id is the record's session_id.
  auto uuid = std::string("7b7b7b7b-0000-4000-8000-000000000002");
  auto sid = mirror(store.get(), [&](Inputs& i) { i.session_id = uuid; });
  auto other = db::create_project(db, {.name = "other", .path = "/tmp/other"}).id;
  session_services::SessionInfo foreign;
  foreign.id = uuid;
  foreign.project_id = other;
  foreign.agent_config_id = claude;
  foreign.agent_type = "claude-code";
  app_.session_manager->manager->insert_session(foreign);

  auto response = picker::open_ruzorivuv_session(app_, request(sid));
  EXPECT_EQ(response.id, sid);
  EXPECT_EQ(response.project_id, project_id);
  EXPECT_EQ(row_count(sid), 1);

  // The same session in this project is handed back, without a row of its own.
  auto sid2 = mirror(store.get(), [](Inputs& i) { i.session_id = "7c7c7c7c-0000-4000-8000-000000000003"; });
  foreign.id = "7c7c7c7c-0000-4000-8000-000000000003";
  foreign.project_id = project_id;
  app_.session_manager->manager->insert_session(foreign);
  EXPECT_EQ(picker::open_ruzorivuv_session(app_, request(sid2)).id, foreign.id);
  EXPECT_EQ(row_count(sid2), 0);
}

// ----- project listing ----------------------------------------------------------------------------------

TEST_F(PickerTest, ProjectListingJoinsWhatThisDeviceKnows) {
  auto codex = make_config("codex", "codex", "");
  auto record = [](const std::string& sid, std::optional<std::string> session_id, std::string type) {
    SessionMeta m;
    m.short_sid = sid;
    m.session_id = std::move(session_id);
    m.agent_type = std::move(type);
    m.source = "new";
    return m;
  };
  const std::string by_uuid = "1c1c1c1c-0000-4000-8000-000000000009";
  put_record(record("a000000000000", std::nullopt, "claude-code"), 100);             // row id = short id
  put_record(record("b000000000000", std::string("row-b"), "claude-code"), 100);      // row id = session_id
  put_record(record(short_sid_from_uuid(by_uuid), std::nullopt, "claude-code"), 100);  // row is its UUID
  put_record(record("d000000000000", std::string("row-d"), "codex"), 100);           // soft-deleted row
  put_record(record("e000000000000", std::nullopt, "codex"), 100);                   // nothing local
  insert_row("a000000000000", std::nullopt);
  insert_row("row-b", std::nullopt);
  insert_row(by_uuid, std::nullopt);
  insert_row("row-d", "2026-01-01T00:00:00+00:00");
  insert_row("e000000000000", std::nullopt, "", db::create_project(db, {.name = "x", .path = "/x"}).id);

  auto items = picker::list_ruzorivuv_sessions_for_project(app_, project_id);
  ASSERT_EQ(items.size(), 5u);
  std::map<std::string, picker::RuzorivuvSessionListItem> by_sid;
  for (const auto& item : items) by_sid[item.short_sid] = item;
  for (const auto& sid : {std::string("a000000000000"), std::string("b000000000000"), short_sid_from_uuid(by_uuid)}) {
    EXPECT_TRUE(by_sid[sid].already_attached) << sid;
    EXPECT_FALSE(by_sid[sid].locally_deleted) << sid;
    EXPECT_EQ(by_sid[sid].local_session_id, std::nullopt) << sid;
    EXPECT_TRUE(by_sid[sid].agent_available) << sid;
  }
  EXPECT_FALSE(by_sid["d000000000000"].already_attached);
  EXPECT_TRUE(by_sid["d000000000000"].locally_deleted);
  EXPECT_EQ(by_sid["d000000000000"].local_session_id, "row-d");
  EXPECT_FALSE(by_sid["d000000000000"].agent_available);  // the only codex config has no program
  // A row of another project does not stand for a record here.
  EXPECT_FALSE(by_sid["e000000000000"].already_attached);
  EXPECT_EQ(by_sid["e000000000000"].branch_name, "");
  EXPECT_EQ(by_sid["e000000000000"].title, std::nullopt);

  set_program(codex, (tmp_ / "bin/nothing").string());
  for (const auto& item : picker::list_ruzorivuv_sessions_for_project(app_, project_id)) {
    EXPECT_EQ(item.agent_available, item.agent_type == "claude-code") << item.short_sid;
  }
  set_program(codex, claude_exe.string());
  items = picker::list_ruzorivuv_sessions_for_project(app_, project_id);
  for (const auto& item : items) EXPECT_TRUE(item.agent_available) << item.short_sid;
}

TEST_F(PickerTest, ProjectListingOrdersByActivityIgnoringWipUpdateLines) {
  SessionMeta m;
  m.source = "new";
  m.agent_type = "claude-code";
  for (auto sid : {"c000000000000", "b000000000000", "a000000000000", "f000000000000", "g000000000000"}) {
    m.short_sid = sid;
    put_record(m, 1000);
  }
  // b: a WIP-update line later than anything else counts for nothing.
  set_ref(store.get(), "refs/vornelith/sessions/b000000000000/lines/wipupdate0001",
          make_commit_at(store.get(), 9000, {{"f", "1"}}));
  // f: a line at 3000; g: a payload ref at 2000.
  set_ref(store.get(), "refs/vornelith/sessions/f000000000000/lines/l000000000001",
          make_commit_at(store.get(), 3000, {{"f", "2"}}));
  set_ref(store.get(), "refs/vornelith/sessions/g000000000000/payloads/x",
          make_commit_at(store.get(), 2000, {{"f", "3"}}));

  auto items = picker::list_ruzorivuv_sessions_for_project(app_, project_id);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& i : items) got.emplace_back(i.short_sid, i.last_activity_ms);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, double>{"f000000000000", 3000000},
                               std::pair<std::string, double>{"g000000000000", 2000000},
                               std::pair<std::string, double>{"a000000000000", 1000000},
                               std::pair<std::string, double>{"b000000000000", 1000000},
                               std::pair<std::string, double>{"c000000000000", 1000000}));
  EXPECT_EQ(picker::last_activity_for_session(store.get(), "b000000000000"), 1000000.0);
  EXPECT_EQ(picker::last_activity_for_session(store.get(), "f000000000000"), 3000000.0);
}

TEST_F(PickerTest, ListingsSkipRecordsUnderAnotherSessionsRef) {
  SessionMeta m;
  m.source = "new";
  m.short_sid = "a000000000000";
  m.pr_number = 4;
  put_record(m, 1000);
  put_record(m, 1000, "b000000000000");  // same record copied under another ref
  auto items = picker::list_ruzorivuv_sessions_for_project(app_, project_id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].short_sid, "a000000000000");
  auto matches = picker::list_ruzorivuv_sessions_for_launch_source(app_, project_id, 4, {}, {});
  ASSERT_EQ(matches.size(), 1u);
}

TEST_F(PickerTest, NoCloneUrlListsNothing) {
  auto local = db::create_project(db, {.name = "local", .path = "/tmp/local"}).id;
  EXPECT_TRUE(picker::list_ruzorivuv_sessions_for_project(app_, local).empty());
  EXPECT_TRUE(picker::list_ruzorivuv_sessions_for_launch_source(app_, local, 1, {}, {}).empty());
}

TEST_F(PickerTest, ListingFetchesFromOrigin) {
  auto sid = mirror(origin_repo.get());
  auto items = picker::list_ruzorivuv_sessions_for_project(app_, project_id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].short_sid, sid);
  EXPECT_GT(items[0].last_activity_ms, 0);
}

// ----- launch sources -----------------------------------------------------------------------------------

TEST(LaunchSourceKeyTest, ResolvesByPrecedence) {
  using K = picker::LaunchSourceKey;
  struct Case {
    std::optional<int64_t> pr;
    std::optional<std::string> issue, branch;
    std::string expected;
  };
  auto show = [](const K& k) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, K::PullRequest>) return "pr " + std::to_string(v.number);
          if constexpr (std::is_same_v<V, K::Issue>) return "issue " + v.id;
          if constexpr (std::is_same_v<V, K::Branch>) return "branch " + v.name;
          return "none";
        },
        k.kind);
  };
  std::vector<Case> cases = {
      {12, "ISS-1", "main", "pr 12"},   {0, {}, {}, "pr 0"},           {-3, "x", {}, "pr -3"},
      {{}, "ISS-1", "main", "issue ISS-1"}, {{}, "", "main", "branch main"}, {{}, {}, " ", "branch  "},
      {{}, "  ", {}, "issue   "},       {{}, "", "", "none"},           {{}, {}, {}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(K::resolve(c.pr, c.issue, c.branch)), c.expected);
}

TEST_F(PickerTest, LaunchSourceKeepsTheNewestMatchPerAgentType) {
  auto at = [&](const std::string& sid, std::optional<std::string> type, int64_t time, std::string branch) {
    SessionMeta m;
    m.source = "new";
    m.short_sid = sid;
    m.agent_type = std::move(type);
    m.branch_name = std::move(branch);
    put_record(m, time);
  };
  at("a000000000000", "claude-code", 5, "feat");
  at("b000000000000", "claude-code", 9, "feat");
  at("c000000000000", "claude-code", 0, "feat");
  at("d000000000000", "codex", 7, "feat");
  at("e000000000000", std::nullopt, 1, "feat");
  at("f000000000000", std::nullopt, 2, "feat");
  at("g000000000000", "codex", 8, "Feat");  // letter case differs: no match

  auto matches = picker::list_ruzorivuv_sessions_for_launch_source(app_, project_id, {}, "", "feat");
  std::vector<std::string> sids;
  for (const auto& m : matches) sids.push_back(m.short_sid);
  EXPECT_THAT(sids, ElementsAre("b000000000000", "d000000000000", "f000000000000", "e000000000000"));
  EXPECT_TRUE(picker::list_ruzorivuv_sessions_for_launch_source(app_, project_id, {}, "", "").empty());
}

// ----- re-attaching -------------------------------------------------------------------------------------

TEST_F(PickerTest, ReattachRestoresTheNewestSoftDeletedRow) {
  auto row = [&](const std::string& id, const std::string& deleted_at, const std::string& column,
                 const std::string& value) {
    insert_row(id, deleted_at);
    db.execute("UPDATE sessions_v2 SET " + column + " = ?1 WHERE id = ?2", value, id);
  };
  row("pr-old", "2026-01-01T00:00:00+00:00", "pr_number", "42");
  row("pr-new", "2026-02-01T00:00:00+00:00", "pr_number", "42");
  row("issue-1", "2026-01-01T00:00:00+00:00", "issue_id", "ISS-7");
  row("br-old", "2026-01-01T00:00:00+00:00", "branch_name", "vornelith/deleted/1/feat");
  row("br-new", "2026-03-01T00:00:00+00:00", "branch_name", "vornelith/deleted/2/feat");

  struct Case {
    std::optional<int64_t> pr;
    std::optional<std::string> issue, branch;
    std::string restored;
  };
  for (const auto& c : std::vector<Case>{{42, "ISS-7", "feat", "pr-new"}, {{}, "ISS-7", "feat", "issue-1"},
                                          {{}, {}, "feat", "br-new"}}) {
    drain();
    auto response = picker::try_attach_existing_ruzorivuv_session(app_, project_id, claude, c.pr, c.issue, c.branch);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, c.restored);
    EXPECT_EQ(restored_events(), 1u);
    EXPECT_FALSE(db.query_one("SELECT id FROM sessions_v2 WHERE id = ?1 AND deleted_at IS NOT NULL", c.restored));
  }
  EXPECT_EQ(*db.query_value<std::optional<std::string>>("SELECT branch_name FROM sessions_v2 WHERE id = 'br-new'"),
            "feat");
}

TEST_F(PickerTest, ReattachOpensAStoredMatchOrReportsWhyNot) {
  EXPECT_EQ(failure_of([&] { picker::try_attach_existing_ruzorivuv_session(app_, project_id, "nope", 1, {}, {}); }),
            "invalid_operation: Invalid operation: Agent configuration nope was not found.");

  auto sid = mirror(store.get(), [](Inputs& i) { i.pr_number = 77; });
  // Only a session of another agent type matches: none.
  auto codex = make_config("codex", "codex", claude_exe.string());
  EXPECT_FALSE(picker::try_attach_existing_ruzorivuv_session(app_, project_id, codex, 77, {}, {}));
  // A match that cannot be opened here gives its error, not none.
  set_program(claude, (tmp_ / "bin/nothing").string());
  EXPECT_THAT(failure_of([&] { picker::try_attach_existing_ruzorivuv_session(app_, project_id, claude, 77, {}, {}); }),
              ::testing::HasSubstr("is missing or not executable on this device."));
  set_program(claude, claude_exe.string());
  // A match that opens; no event on this path.
  drain();
  auto opened = picker::try_attach_existing_ruzorivuv_session(app_, project_id, claude, 77, {}, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id, sid);
  EXPECT_EQ(restored_events(), 0u);
}

TEST_F(PickerTest, ReattachFallsThroughWhenTheListingFails) {
  // A clone URL whose store was never made: the listing cannot read records.
  auto fresh = db::create_project(db, {.name = "fresh", .path = "/tmp/fresh",
                                       .clone_url = std::string("https://example.test/acme/never.git")})
                   .id;
  EXPECT_THAT(failure_of([&] { picker::list_ruzorivuv_sessions_for_launch_source(app_, fresh, 1, {}, {}); }),
              ::testing::HasSubstr("ruzorivuv launch-source: list meta refs in"));
  EXPECT_FALSE(picker::try_attach_existing_ruzorivuv_session(app_, fresh, claude, 1, {}, {}));
}

// ----- base updates in progress -------------------------------------------------------------------------

TEST_F(PickerTest, BaseUpdateProgressAcrossProjects) {
  auto progress = [&](const std::string& sid, uint64_t total, size_t remaining) {
    std::string oids;
    for (size_t i = 0; i < remaining; ++i) oids += (i ? ",\"" : "\"") + std::string(40, 'a' + i) + "\"";
    auto json = fmt::format(
        R"({{"schema_version":1,"short_sid":"{}","line_refname":"l","old_base_oid":"o","new_base_oid":"n",)"
        R"("original_line_tip":"t","remaining_commit_oids":[{}],"rewritten_tip":"r","started_at_ms":123,)"
        R"("total_commits":{},"device_id":"dev-1"}})",
        sid, oids, total);
    set_ref(store.get(), "refs/vornelith/sessions/" + sid + "/base-update-progress",
            make_commit(store.get(), {{"progress.json", json}}));
  };
  auto with_record = mirror(store.get(), [](Inputs& i) { i.session_id = "3e3e3e3e-0000-4000-8000-000000000004"; });
  progress(with_record, 5, 2);
  progress("b000000000000", 1, 3);
  progress("c000000000000", 4, 0);
  progress("d000000000000", 2, 1);
  ruzorivuv::tombstone::write_session_tombstone(bare, "d000000000000", std::nullopt, "deleted", false);
  set_ref(store.get(), "refs/vornelith/sessions/short/base-update-progress", base);
  // Earlier by name, its store never made: skipped.
  db::create_project(db, {.name = "aaa", .path = "/a", .clone_url = std::string("https://example.test/acme/none")});

  auto list = picker::list_ruzorivuv_base_update_progress(app_);
  std::map<std::string, picker::RuzorivuvBaseUpdateProgressDto> by_sid;
  for (const auto& d : list) by_sid[d.short_sid] = d;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(by_sid[with_record], (picker::RuzorivuvBaseUpdateProgressDto{with_record, "3e3e3e3e-0000-4000-8000-000000000004",
                                                                          "dev-1", "running", 3, 5, 123}));
  EXPECT_EQ(by_sid["b000000000000"],
            (picker::RuzorivuvBaseUpdateProgressDto{"b000000000000", "b000000000000", "dev-1", "running", 0, 1, 123}));
  EXPECT_EQ(by_sid["c000000000000"].phase, "completing");
  EXPECT_EQ(by_sid["c000000000000"].completed, 4u);

  state::AppState no_db;
  EXPECT_EQ(failure_of([&] { picker::list_ruzorivuv_base_update_progress(no_db); }),
            "internal: Internal error: Database not initialized");
}

// ----- commands -----------------------------------------------------------------------------------------

TEST_F(PickerTest, CommandsOpenAndRestore) {
  auto sid = mirror(store.get());
  auto opened = call("open_ruzorivuv_session",
                     {{"request", {{"project_id", project_id}, {"short_sid", sid}, {"agent_config_id", claude}}}});
  EXPECT_EQ(opened["id"], sid);
  EXPECT_EQ(opened["status"], "ready");
  EXPECT_TRUE(opened.contains("is_pr_only"));
  EXPECT_EQ(error_of("open_ruzorivuv_session",
                     {{"request", {{"project_id", project_id}, {"short_sid", sid}, {"agent_config_id", ""}}}}),
            "Invalid operation: open_ruzorivuv_session: agent_config_id is required.");
  EXPECT_THAT(error_of("open_ruzorivuv_session", codec::Json::object()), ::testing::HasSubstr("request"));
  EXPECT_TRUE(drain().empty());

  insert_row("gone-1", "2026-01-01T00:00:00+00:00");
  auto restored = call("restore_session", {{"session_id", "gone-1"}});
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, session_services::kSessionsRestored);
  EXPECT_EQ(codec::Json::parse(events[0].payload_json), restored);
  EXPECT_EQ(restored["id"], "gone-1");

  EXPECT_EQ(error_of("restore_session", {{"session_id", "gone-1"}}), "Not found: Deleted session not found: gone-1");
  EXPECT_TRUE(drain().empty());

  auto listed = call("list_ruzorivuv_sessions_for_project", {{"project_id", project_id}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["already_attached"], true);
  EXPECT_EQ(call("list_ruzorivuv_sessions_for_launch_source", {{"project_id", project_id}}), codec::Json::array());
  EXPECT_EQ(call("list_ruzorivuv_base_update_progress"), codec::Json::array());
}

TEST_F(PickerTest, AnOpenedSessionGetsTheProjectsStoredFilesAndInitCommands) {
  // The init command runs after the stored files are in place: it copies one of them.
  const stdfs::path checkout = home_.home() / "widget";
  stdfs::create_directories(checkout / ".vorn");
  std::ofstream(checkout / ".vorn" / "project.yaml")
      << "commands:\n  - {name: setup, command: \"cat .env > init-output.txt\", type: init}\n";
  const std::string env = "API_KEY=local\n";
  db::upsert_copy_pattern_file(db, project_id, ".env", db::Blob(env.begin(), env.end()));

  auto sid = mirror(store.get());
  auto opened = call("open_ruzorivuv_session",
                     {{"request", {{"project_id", project_id}, {"short_sid", sid}, {"agent_config_id", claude}}}});
  const stdfs::path worktree = opened["worktree_path"].get<std::string>();
  ASSERT_EQ(worktree, store_home / "w" / sid);
  app_.session_service()->wait_for_background_tasks();
  auto read = [](const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(worktree / ".env"), env);
  EXPECT_EQ(read(worktree / "init-output.txt"), env);
}

}  // namespace
}  // namespace vornelith::testing
