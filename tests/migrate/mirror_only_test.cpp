// The conversion of a session known only in the cloud: a fake backend and a blob server on
// 127.0.0.1 give the node graph and the sealed workspace deltas, a real bare repository receives
// the commits and refs; the system's temporary directory is the test's own, so that nothing left
// in it escapes notice.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cloud_fixture.hpp"
#include "common/codec.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "common/session_ids.hpp"
#include "common/time.hpp"
#include "environment/git2.hpp"
#include "environment/store_objects.hpp"
#include "fixture.hpp"
#include "migrate/identity.hpp"
#include "migrate/migrate_runner.hpp"
#include "migrate/mirror_only.hpp"
#include "migrate/session_refs.hpp"
#include "migrate/state.hpp"
#include "migrate/transport.hpp"
#include "ruzorivuv/lines.hpp"
#include "support/fake_convex.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

namespace stdfs = std::filesystem;
namespace worktree = ruzorivuv::worktree;
using codec::Json;
using testing::CaptureStderr;
using testing::LegacyFixture;
using testing::StoredDevice;
using vornelith::testing::FakeConvex;
using vornelith::testing::HttpExchange;
using vornelith::testing::HttpReply;
using vornelith::testing::LoopbackHttpServer;

// Deliberately not a UUID: a session known only in the cloud has an id of the backend's own form,
// and the short id is taken from its digest.
const std::string kCloud = "cloud-session-1";
// The first 8 bytes of SHA-256("cloud-session-1"), computed apart from the code under test.
const std::string kSid = "a4mt9m97fy1n8";
// Thirty-two characters. The blob server seals each delta with it and the fake backend hands it
// out wrapped for the test's device, so a conversion must unwrap it before it can read any delta.
const std::string kKey = "key-of-the-cloud-only-session-32";

std::string hex(const git_oid& oid) { return environment::oid_to_hex(oid); }

// One operation of a workspace delta as JSON text. The content is base64; the path goes in
// unescaped, which lets the cases use paths such as "../x" but no quotes or backslashes.
std::string add_op(const std::string& path, const std::string& content) {
  return R"({"op":"Add","path":")" + path + R"(","content":")" + base64_encode(content) + R"(","executable":false})";
}
// Like add_op but without the "executable" field, so a modified file says nothing about its mode.
std::string modify_op(const std::string& path, const std::string& content) {
  return R"({"op":"Modify","path":")" + path + R"(","content":")" + base64_encode(content) + R"("})";
}
std::string delete_op(const std::string& path) { return R"({"op":"Delete","path":")" + path + R"("})"; }

// Data flows from `nodes` and `deltas`, which a test fills, through the fake backend and the blob
// server into the conversion. `deltas` is declared before `blobs`, so it is still there while the
// server is being destroyed.
struct MirrorOnlyTest : ::testing::Test {
  LegacyFixture fx;
  vornelith::testing::ScopedEnv env;
  stdfs::path tmpdir = fx.tmp / "system-tmp";
  StoredDevice device;
  FakeConvex cloud;
  // Read at the time of each call, so a test can withdraw the key and give it back between two
  // runs.
  bool has_key = true;
  Json nodes = Json::array();
  std::map<std::string, std::string> deltas;  // by node id, filled before the run
  // The target "/blob/node-a" gives the map key "node-a". The delta is sealed when it is
  // requested, so a test may fill or replace `deltas` after the server has started.
  LoopbackHttpServer blobs{[this](const HttpExchange& ex) {
    auto it = deltas.find(ex.target.substr(std::string("/blob/").size()));
    if (it == deltas.end()) return HttpReply{404, {}, "no such blob"};
    return HttpReply{200, {}, testing::seal_artifact(kKey, it->second)};
  }};
  stdfs::path bare;
  // The test's own handle, for looking at results; the conversion is not given it. Opened in SetUp
  // and freed in TearDown.
  git_repository* repo = nullptr;
  git_oid main{};
  // Outlives a single run within a test, which is how the tests see what a conversion keeps for
  // the next session.
  std::optional<HydrationContext> hydration;
  Args args;
  MirrorOnlySession session;

  void SetUp() override {
    // The directory must exist before TMPDIR names it. It starts empty, so an is_empty check at
    // the end finds any scratch directory left behind.
    stdfs::create_directories(tmpdir);
    env.set("TMPDIR", tmpdir.string());
    // Set for the whole process and not for this fixture alone, so TearDown takes it back.
    http::set_api_client(testing::loopback_client(std::chrono::seconds(5)));
    // Without the device's stored keys no cloud context can be made; one test removes the key pair
    // again to show this.
    device.store_all(*fx.db);
    bare = fx.make_bare("acme", "site", {"main", "other"});
    // The session's directory named before the test's handle reads the store: a handle opened
    // earlier does not read the objects the conversion writes there.
    environment::store_objects::ensure_session(stdfs::canonical(bare), kSid);
    ASSERT_EQ(git_repository_open_bare(&repo, bare.c_str()), 0);
    // The ids of the base commits in the node graphs are written from this value.
    main = *at("refs/heads/main");
    args.convex_url = cloud.url();
    session.convex_session_id = kCloud;
    session.clone_url = "https://github.com/acme/site.git";
    session.title = "Cloud work";
    session.branch_name = "feature/x";
    session.agent_type = "codex";
    // Gives the record its source "pr:12": the number is preferred to the branch name, which is
    // set as well.
    session.pr_number = 12;
    // Wrapped once for the device's public key. The handler keeps a copy because it is called long
    // after SetUp has returned.
    const std::string wrapped = testing::wrap_for_device(kKey, device.keys.public_key, true);
    cloud.answer_with([this, wrapped](const FakeConvex::Call& call) {
      // Without a key the backend still answers successfully, just with no value: "no key for this
      // device" is an answer and not a failed request.
      if (call.path == "sessionKeys:getWrappedKey") {
        return has_key ? FakeConvex::success({{"wrappedKey", base64_encode(wrapped)}}) : FakeConvex::success();
      }
      if (call.path == "nodes:listBySession") return FakeConvex::success(nodes);
      // The manifest's entry repeats the requested id as the artifact's id. One name thus runs
      // from the node's manifest through the blob's URL to the key in `deltas`.
      if (call.path == "artifacts:getManifest") {
        return FakeConvex::success(
            {{"entries", Json::array({Json{{"artifactType", "workspace_delta"}, {"artifactId", call.args["id"]}}})}});
      }
      if (call.path == "artifacts:getBlobWithUrl") {
        return FakeConvex::success({{"url", blobs.url("/blob/" + call.args["artifactId"].get<std::string>())}});
      }
      // A query the tests do not know about becomes an error from the backend, so it cannot pass
      // unnoticed with an empty answer.
      return FakeConvex::function_error("unexpected " + call.path);
    });
  }
  // Runs after a fatal failure in SetUp too. `repo` is then still null, which git_repository_free
  // accepts.
  void TearDown() override {
    git_repository_free(repo);
    http::set_api_client(nullptr);
  }

  // The ref's commit, or nothing if it does not exist. Callers that dereference the result at once
  // rely on the ref being there.
  std::optional<git_oid> at(const std::string& name) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, repo, name.c_str()) != 0) return std::nullopt;
    return oid;
  }

  // A node of the graph; with operations, its manifest names a workspace delta of them.
  void node(const std::string& id, const std::optional<std::string>& parent, const std::vector<std::string>& ops,
            Json extra = Json::object()) {
    // Starts as a "checkpoint" without parent or manifest; the rest is added only when given, so
    // the conversion also meets nodes that lack those fields.
    Json n = {{"_id", id}, {"kind", "checkpoint"}};
    if (parent) n["parentNodeIds"] = Json::array({*parent});
    // A node without operations gets neither manifest nor delta, which is how the tests make a
    // step that changes no file.
    if (!ops.empty()) {
      n["artifactManifest"] = id;
      std::string list;
      // Joins the operations with commas, with none before the first: two operations give
      // "op1,op2".
      for (const auto& op : ops) list += (list.empty() ? "" : ",") + op;
      deltas[id] = R"({"format_version":1,"operations":[)" + list + "]}";
    }
    // Merged last, so a test can replace what was set above, as node-d does when it turns
    // "checkpoint" into "publish".
    for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
    nodes.push_back(n);
  }

  SessionOutcome run() { return migrate_mirror_only_session(*fx.db, fx.home, hydration, session, args, "ops"); }
  // Brings both ways of ending into one string: "word: note" for an outcome, the bare message for
  // an exception. An expected text without a leading word therefore means that the conversion
  // threw.
  std::string run_text() {
    CaptureStderr quiet;
    try {
      SessionOutcome out = run();
      return out.word + ": " + out.note.value_or("");
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::vector<std::string> session_refs() { return existing_session_refs(repo, kSid); }
  // A line is named after its last node, by that node's short id, so a graph has one such ref for
  // each leaf.
  std::string line_ref(const std::string& node_id) { return worktree::line_ref_name(kSid, short_sid_from_uuid(node_id)); }

  // The lookup goes through the test's handle, which is why SetUp makes the session's directory
  // known before opening it.
  environment::CommitPtr commit(const git_oid& oid) {
    git_commit* c = nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo, &oid), 0);
    return environment::CommitPtr(c);
  }
  // Copies the id out, since the pointer belongs to the commit. The commit must have a parent.
  git_oid parent_of(const git_commit* c) { return *git_commit_parent_id(c, 0); }
  // "path=content" of every blob of the commit's tree, sorted.
  std::vector<std::string> files_of(const git_commit* c) {
    git_tree* tree = nullptr;
    git_commit_tree(&tree, c);
    std::vector<std::string> out;
    // The walk takes a plain function pointer, which a lambda with captures cannot become, so
    // repository and result travel through the payload pointer.
    struct Walk {
      git_repository* repo;
      std::vector<std::string>* out;
    } walk{repo, &out};
    git_tree_walk(
        tree, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* payload) {
          auto* w = static_cast<Walk*>(payload);
          // Returning 0 for a directory lets the walk go on into it; a positive value would leave
          // out its content.
          if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
          git_blob* b = nullptr;
          git_blob_lookup(&b, w->repo, git_tree_entry_id(e));
          // `root` is the path of the containing directory with its trailing slash, or empty at
          // the top, so the two parts join without a separator.
          w->out->push_back(std::string(root) + git_tree_entry_name(e) + "=" +
                            std::string(static_cast<const char*>(git_blob_rawcontent(b)), git_blob_rawsize(b)));
          git_blob_free(b);
          return 0;
        },
        &walk);
    git_tree_free(tree);
    // Sorted by the finished strings, so the expected lists can be written down without regard to
    // the order of the walk.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(MirrorOnlyShortSid, TheDigestIsUsedEvenForAUuid) {
  EXPECT_EQ(mirror_only_short_sid(kCloud), kSid);
  // A hexadecimal id would give its own first digits as a session's short id; a cloud id never does.
  EXPECT_EQ(mirror_only_short_sid("0123456789abcdef0123456789abcdef"), "3xcdx8ecmftvp");
}

// Applies a row of outcomes to one and the same record, so each step also shows what it leaves
// standing from the step before.
TEST(MirrorOnlyRecords, EachOutcomeUpdatesTheSessionsRecord) {
  MigrationState state = fresh_state();
  MirrorOnlySession s;
  s.convex_session_id = kCloud;
  s.project_id = "p0";
  s.title = "Cloud work";
  // A record the application flagged, under another shape.
  state.sessions[kCloud].shape = "pure";
  // The flags must survive the updates, whereas the shape and the stale branch name set here are
  // replaced from the first step on.
  state.sessions[kCloud].flags = {"hidden"};
  state.sessions[kCloud].branch_name = "stale";

  struct Step {
    const char* word;
    std::optional<std::string> note;
    std::string status;
    std::optional<std::string> error;
    // True for "migrated" alone. The other steps must leave the time as it was, absent before the
    // first success and unchanged after it.
    bool migrated_at_moves;
  };
  // The note becomes the error for "failed" and "not-implemented". For "deferred", "migrated" and
  // "skipped" it is not kept as an error, and "deferred" is stored as the status "skipped". The
  // last step has no note and so clears the error.
  const Step steps[] = {
      {"failed", "boom", "failed", "boom", false},
      {"deferred", "no key", "skipped", std::nullopt, false},
      {"not-implemented", "(dry-run) later", "not-implemented", "(dry-run) later", false},
      {"migrated", "4 nodes", "migrated", std::nullopt, true},
      {"skipped", "already", "skipped", std::nullopt, false},
      {"failed", std::nullopt, "failed", std::nullopt, false},
  };
  // Holds the time of the latest success. In the first three steps it is empty, so the comparison
  // there demands that no time is set.
  std::optional<std::string> migrated_at;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word);
    upsert_mirror_only_session_state(state, s, step.word, step.note);
    const SessionState& got = state.sessions.at(kCloud);
    EXPECT_EQ(got.shape, "mirror-only");
    EXPECT_EQ(got.flags, std::set<std::string>{"hidden"});
    EXPECT_EQ(got.status, step.status);
    EXPECT_EQ(got.error, step.error);
    EXPECT_EQ(got.project_id, "p0");
    EXPECT_FALSE(got.branch_name);  // copied from the session, absent included
    if (step.migrated_at_moves) {
      ASSERT_TRUE(got.migrated_at);
      // The time must parse as RFC 3339; its value is not compared with the clock.
      EXPECT_TRUE(parse_rfc3339(*got.migrated_at));
      migrated_at = got.migrated_at;
    }
    EXPECT_EQ(got.migrated_at, migrated_at);
  }

  // A new record starts with no flags.
  s.convex_session_id = "cloud-new";
  // An id the state does not know yet: the update creates the record, while the existing one stays
  // under its own key.
  upsert_mirror_only_session_state(state, s, "deferred", std::string("later"));
  EXPECT_TRUE(state.sessions.at("cloud-new").flags.empty());
  EXPECT_EQ(state.sessions.at("cloud-new").status, "skipped");
}

TEST(MirrorOnlyRecords, ReadingARecord) {
  // Puts one record into an otherwise complete state and returns either two of its fields or the
  // parser's message, so accepted and refused records are compared as text.
  auto read = [](const std::string& record) {
    try {
      MigrationState state =
          parse_migration_state(R"({"version":1,"started_at":"t","sessions":{"c":)" + record + "}}");
      const SessionState& s = state.sessions.at("c");
      return "title=" + s.title.value_or("(none)") + " status=" + s.status;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  // A null title is the same as none, and a field the record does not define is passed over
  // whatever its value, here an object with a list.
  EXPECT_EQ(read(R"({"title":null,"shape":"mirror-only","flags":[],"status":"skipped","note":{"any":[1]}})"),
            "title=(none) status=skipped");
  // Unlike the title, the flags have no default: leaving them out is an error that names the
  // field.
  EXPECT_NE(read(R"({"shape":"mirror-only","status":"skipped"})").find("missing field `flags`"), std::string::npos);
  // A repeated field is refused; neither the first nor the last value quietly wins.
  EXPECT_NE(read(R"({"shape":"mirror-only","flags":[],"status":"a","status":"b"})").find("duplicate field `status`"),
            std::string::npos);
  // Flags must be texts. Only the refusal is demanded here, not its wording.
  EXPECT_NE(read(R"({"shape":"mirror-only","flags":[1],"status":"a"})"), "title=(none) status=a");
}

// The graph is a with two children b and d, and c on top of b. That makes four commits but two
// lines, since c and d are the only nodes without children.
TEST_F(MirrorOnlyTest, AGraphWithTwoBranchesGivesFourCommitsTwoLinesAndTheMeta) {
  // Listed out of order: each node is committed after its parent.
  node("node-c", "node-b", {add_op("c.txt", "C")}, {{"summary", ""}});
  node("node-a", std::nullopt, {add_op("a.txt", "A")},
       {{"summary", "Start"}, {"description", "first step"}, {"baseCommitOid", hex(main)},
        {"_creationTime", 1700000000123.0}, {"createdBy", "u-1"}, {"createdByDisplayName", "Build Bot"}});
  // The deletion removes a file that came from the base commit and not from an earlier delta, so
  // the base's tree has to be the starting point.
  node("node-d", "node-a", {delete_op("f.txt")}, {{"summary", "Drop"}, {"createdBy", "u-9"}, {"kind", "publish"}});
  node("node-b", "node-a", {modify_op("a.txt", "B")});

  EXPECT_EQ(run_text(), "migrated: 4 nodes pulled from Convex, 2 line(s)");

  // Inner nodes get no ref: a and b are reached through the commits of the lines.
  EXPECT_EQ(session_refs().size(), 3u) << "two lines and the meta, nothing else";
  auto c = commit(*at(line_ref("node-c")));
  auto d = commit(*at(line_ref("node-d")));
  // c carries the whole path: f.txt from main, a.txt as b changed it, and its own file.
  EXPECT_EQ(files_of(c.get()), (std::vector<std::string>{"a.txt=B", "c.txt=C", "f.txt=main"}));
  // d branches off before b, so a.txt still has a's content here.
  EXPECT_EQ(files_of(d.get()), (std::vector<std::string>{"a.txt=A"}));
  auto b = commit(parent_of(c.get()));
  auto a = commit(parent_of(b.get()));
  const git_oid d_parent = parent_of(d.get());
  // Both lines lead to the same commit for a: it is made once and shared.
  EXPECT_TRUE(git_oid_equal(git_commit_id(a.get()), &d_parent));
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(a.get(), 0), &main));
  EXPECT_EQ(files_of(b.get()), (std::vector<std::string>{"a.txt=B", "f.txt=main"}));

  struct Expected {
    const git_commit* commit;
    std::string message;
    std::string name;
    int64_t time;
  };
  // The author is the display name, else the creator's id, else the name given to the conversion
  // ("ops"). The time is in milliseconds, so 1700000000123 becomes 1700000000 seconds, and a node
  // without one gets 0. A missing summary gives "node node-b", an empty one stays empty.
  const Expected expected[] = {
      {a.get(), "Start\n\nfirst step\n\nVornelith-Migrated-From-Node: node-a\nVornelith-Kind: checkpoint\n",
       "Build Bot", 1700000000},
      {b.get(), "node node-b\n\nVornelith-Migrated-From-Node: node-b\nVornelith-Kind: checkpoint\n", "ops", 0},
      {c.get(), "\n\nVornelith-Migrated-From-Node: node-c\nVornelith-Kind: checkpoint\n", "ops", 0},
      {d.get(), "Drop\n\nVornelith-Migrated-From-Node: node-d\nVornelith-Kind: publish\n", "u-9", 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.message);
    EXPECT_EQ(git_commit_message_raw(e.commit), e.message);
    const git_signature* author = git_commit_author(e.commit);
    EXPECT_EQ(author->name, e.name);
    // The address is made from the same name, so it follows whichever of the three names was
    // chosen.
    EXPECT_EQ(author->email, vornelith_local_email(e.name));
    EXPECT_EQ(author->when.time, e.time);
    EXPECT_EQ(author->when.offset, 0);
    // Committer and author agree; the person running the conversion appears only where the node
    // names nobody.
    EXPECT_STREQ(git_commit_committer(e.commit)->name, author->name);
  }

  auto meta = commit(*at(meta_ref_name(kSid)));
  // The meta commit has no parent. It stands apart from the lines and holds the record as its one
  // file.
  EXPECT_EQ(git_commit_parentcount(meta.get()), 0u);
  EXPECT_EQ(git_commit_message_raw(meta.get()),
            "session meta (migrated from Convex " + kCloud + ")\n\nshort_sid: " + kSid + "\nconvex_session_id: " + kCloud +
                "\n");
  std::vector<std::string> meta_files = files_of(meta.get());
  ASSERT_EQ(meta_files.size(), 1u);
  ASSERT_EQ(meta_files[0].rfind("meta.json=", 0), 0u);
  // The prefix "meta.json=" that files_of puts before the content is ten characters long; the rest
  // is the record's JSON.
  Json record = Json::parse(meta_files[0].substr(10));
  EXPECT_EQ(record["session_id"], kCloud);
  EXPECT_EQ(record["short_sid"], kSid);
  EXPECT_EQ(record["source"], "pr:12");
  EXPECT_EQ(record["pr_number"], 12);
  EXPECT_EQ(record["title"], "Cloud work");
  EXPECT_EQ(record["agent_type"], "codex");
  EXPECT_EQ(record["migrated_by"], "ops");
  EXPECT_TRUE(record["migrated_at"].is_string());
  // Every commit, tree and blob written is the session's own.
  testing::expect_content_is_the_sessions(bare, kSid);

  // The context and the key stay for the run's next session; no scratch directory stays.
  ASSERT_TRUE(hydration);
  // The unwrapped key is kept under the cloud id.
  EXPECT_EQ(hydration->session_keys.count(kCloud), 1u);
  EXPECT_TRUE(stdfs::is_empty(tmpdir));

  // A second run finds the meta ref and touches neither the cloud nor the refs.
  const size_t calls = cloud.calls().size();
  EXPECT_EQ(run_text(), "skipped: already migrated (local meta ref exists)");
  EXPECT_EQ(cloud.calls().size(), calls);
}

// The meta ref is what marks a session as converted. Written last, it cannot exist while a line is
// missing, so an interrupted conversion is simply done again.
TEST_F(MirrorOnlyTest, TheMetaRefComesAfterEveryLineSoAFailureIsConvertedAgain) {
  node("node-a", std::nullopt, {add_op("a.txt", "A")}, {{"baseCommitOid", hex(main)}});
  node("node-b", "node-a", {});
  node("node-c", "node-a", {add_op("c.txt", "C")});
  // A ref below the second leaf's name makes that line ref impossible to write.
  git_reference* blocker = nullptr;
  // Git cannot hold a ref and another one below the same name, so "…/x" blocks the line ref of
  // node-c while node-b's can be written.
  ASSERT_EQ(git_reference_create(&blocker, repo, (line_ref("node-c") + "/x").c_str(), &main, 0, nullptr), 0);
  std::string error = run_text();
  EXPECT_NE(error.find(line_ref("node-c")), std::string::npos) << error;
  // The first line is already there when the second fails: the refs are not written as one unit,
  // which is why the absence of the meta ref matters.
  EXPECT_TRUE(at(line_ref("node-b")));
  EXPECT_FALSE(at(meta_ref_name(kSid)));

  ASSERT_EQ(git_reference_delete(blocker), 0);
  git_reference_free(blocker);
  // The line left by the failed run is no obstacle: the second run counts both lines again.
  EXPECT_EQ(run_text(), "migrated: 3 nodes pulled from Convex, 2 line(s)");
  ASSERT_TRUE(at(meta_ref_name(kSid)));
  // A node without a delta has its parent's tree.
  auto b = commit(*at(line_ref("node-b")));
  auto a = commit(parent_of(b.get()));
  // Equal tree ids mean equal content in git, so the step is recorded as a commit of its own with
  // nothing changed.
  EXPECT_TRUE(git_oid_equal(git_commit_tree_id(a.get()), git_commit_tree_id(b.get())));
  EXPECT_TRUE(stdfs::is_empty(tmpdir));
}

// A graph may have several roots. A root with its own base commit starts there, and one without
// falls back to the base of the first node listed.
TEST_F(MirrorOnlyTest, EachRootIsBuiltOnItsOwnBase) {
  const git_oid other = *at("refs/heads/other");
  node("root-1", std::nullopt, {add_op("one.txt", "1")}, {{"baseCommitOid", hex(main)}});
  node("root-2", std::nullopt, {add_op("two.txt", "2")}, {{"baseCommitOid", hex(other)}});
  node("child-2", "root-2", {add_op("more.txt", "m")});
  node("root-3", std::nullopt, {});  // no base: the first row's

  // Four nodes but three lines: root-1 and root-3 are leaves themselves, and root-2 is covered by
  // child-2.
  EXPECT_EQ(run_text(), "migrated: 4 nodes pulled from Convex, 3 line(s)");
  auto one = commit(*at(line_ref("root-1")));
  auto child = commit(*at(line_ref("child-2")));
  auto three = commit(*at(line_ref("root-3")));
  EXPECT_EQ(files_of(one.get()), (std::vector<std::string>{"f.txt=main", "one.txt=1"}));
  // f.txt has the content of `other`, so the second root's base is carried on to its child.
  EXPECT_EQ(files_of(child.get()), (std::vector<std::string>{"f.txt=other", "more.txt=m", "two.txt=2"}));
  auto two = commit(parent_of(child.get()));
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(two.get(), 0), &other));
  EXPECT_TRUE(git_oid_equal(git_commit_parent_id(three.get(), 0), &main));
  // A root without delta repeats the tree of the base it fell back to.
  EXPECT_EQ(files_of(three.get()), (std::vector<std::string>{"f.txt=main"}));
}

// All bases and deltas must have proved usable before the first ref is written, so a mistake in a
// later root leaves no trace of an earlier one.
TEST_F(MirrorOnlyTest, BadBasesAndDeltasWriteNoRef) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> roots;  // node id -> baseCommitOid ("" for none)
    std::vector<std::string> ops;                             // of the first root
    // Compared as a prefix, because some messages end with the wording of a library or of the
    // system.
    std::string result;                                      // outcome or error, a prefix
  };
  // Well formed but not in the repository, which separates "not here" from "no object id".
  const std::string absent = "0123456789abcdef0123456789abcdef01234567";
  // Most cases throw and show the bare message; the missing commit is an ordinary outcome and so
  // begins with "failed: ". A valid but shortened id is refused like "xyz": twelve digits are not
  // completed to a full one.
  const Case cases[] = {
      {"the first root has no base", {{"r1", ""}, {"r2", hex(main)}}, {}, "root node has no baseOid"},
      {"a base that is no object id", {{"r1", "xyz"}}, {}, "invalid base_oid xyz: "},
      {"a shortened base", {{"r1", hex(main).substr(0, 12)}}, {}, "invalid base_oid " + hex(main).substr(0, 12) + ": "},
      {"a second root's base is not here",
       {{"r1", hex(main)}, {"r2", absent}},
       {add_op("a.txt", "A")},
       "failed: base commit " + absent + " not reachable in local bare repo - run `git fetch` first"},
      {"a delta path leaving the directory", {{"r1", hex(main)}}, {add_op("../x", "escape")}, "apply delta r1: "},
      {"an absolute delta path", {{"r1", hex(main)}}, {add_op("/tmp/x", "escape")}, "apply delta r1: "},
      {"a parent not in the graph", {{"r1", hex(main)}}, {}, "parent node gone not materialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes = Json::array();
    deltas.clear();
    bool first = true;
    for (const auto& [id, base] : c.roots) {
      Json extra = Json::object();
      if (!base.empty()) extra["baseCommitOid"] = base;
      // The operations go to the first root alone. The others get an empty list and so have no
      // delta that could fail first.
      node(id, std::nullopt, first ? c.ops : std::vector<std::string>{}, extra);
      first = false;
    }
    // The orphan is added by the case's name, since the list of roots has no room for a parent.
    if (std::string(c.name) == "a parent not in the graph") node("orphan", "gone", {});
    std::string got = run_text();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << got;
    EXPECT_TRUE(session_refs().empty());
    EXPECT_TRUE(stdfs::is_empty(tmpdir));
    // One step up from a scratch directory directly below tmpdir would be this place, where "../x"
    // would have put its file.
    EXPECT_FALSE(stdfs::exists(tmpdir / "x"));
  }
}

// These checks need just the session's fields, the database and the local store, so they come
// before any request and before the cloud context is made.
TEST_F(MirrorOnlyTest, GatesEndTheCallBeforeTheCloudIsAsked) {
  node("node-a", std::nullopt, {add_op("a.txt", "A")}, {{"baseCommitOid", hex(main)}});
  struct Case {
    const char* name;
    std::optional<std::string> clone_url;
    bool dry_run;
    bool push;
    std::string result;
  };
  // The word tells whether another device could do better: "deferred" where this one lacks the
  // project or repository, "failed" where the URL or the credential is wrong.
  const Case cases[] = {
      {"no project on this device", std::nullopt, false, false,
       "deferred: project for cloud-session-1 not imported on this device"},
      {"a clone URL without owner and name", "https://github.com", false, false,
       "failed: unparsable clone_url: https://github.com"},
      {"no bare repository", "https://github.com/acme/gone.git", false, false,
       "deferred: bare repo missing for acme/gone; not migrating from this device"},
      {"push without a credential", "https://github.com/acme/site.git", false, true,
       "failed: no Git provider token in DB matches the bare repo's origin host"},
      {"a dry run", "https://github.com/acme/site.git", true, false,
       "not-implemented: (dry-run) mirror-only: would attempt Convex-pull for cloud-session-1 on acme/site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `session` and `args` belong to the fixture and keep their values, so each case sets all
    // three fields anew.
    session.clone_url = c.clone_url;
    args.dry_run = c.dry_run;
    args.push = c.push;
    EXPECT_EQ(run_text(), c.result);
    EXPECT_TRUE(cloud.calls().empty());
    // Still empty after the dry run as well, so a preview does not unwrap a key or set up anything
    // for later sessions.
    EXPECT_FALSE(hydration);
    EXPECT_TRUE(session_refs().empty());
  }
  // A missing repository is reported and not created on the way.
  EXPECT_FALSE(stdfs::exists(fx.home / "repos" / "acme" / "gone"));
}

TEST_F(MirrorOnlyTest, NoKeyForThisDeviceOrNoNodesIsDeferredWithNothingWritten) {
  node("node-a", std::nullopt, {add_op("a.txt", "A")}, {{"baseCommitOid", hex(main)}});
  has_key = false;
  EXPECT_EQ(run_text(), "deferred: no session key on this device; another participant will migrate");
  auto calls = cloud.calls();
  // One call and no more: the key is asked for first, and without it the node graph is not even
  // requested.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "sessionKeys:getWrappedKey");
  EXPECT_EQ(calls[0].args["sessionId"], kCloud);
  EXPECT_EQ(calls[0].args["deviceId"], device.device_id);
  EXPECT_TRUE(session_refs().empty());
  ASSERT_TRUE(hydration);  // kept for the run's next session
  // The missing key is not remembered as an entry, and the run below, with the key available, gets
  // as far as the node list.
  EXPECT_TRUE(hydration->session_keys.empty());

  has_key = true;
  // Now the key is there and the graph is empty, so this outcome comes from the step after the
  // key.
  nodes = Json::array();
  EXPECT_EQ(run_text(), "deferred: session has no nodes on Convex");
  EXPECT_TRUE(session_refs().empty());
}

// A failed attempt must not leave a half-made context behind, or the next session of the run would
// use it instead of trying again.
TEST_F(MirrorOnlyTest, ACloudContextThatCannotBeMadeIsTriedAgainByTheNextSession) {
  node("node-a", std::nullopt, {add_op("a.txt", "A")}, {{"baseCommitOid", hex(main)}});
  // Takes away the key pair alone; the rest of what store_all put into the database stays.
  fx.db->execute("DELETE FROM app_settings WHERE key = '_device_keypair'");
  // Without a word in front this is an exception, in contrast to the deferred outcome for a device
  // that has keys but none for this session.
  EXPECT_EQ(run_text(), "hydration init: missing _device_keypair in local DB - this device has never run the app");
  EXPECT_FALSE(hydration);
  EXPECT_TRUE(cloud.calls().empty());
  device.store_keypair(*fx.db);
  // Same session and same test object: storing the key pair is enough for the second attempt to go
  // through.
  EXPECT_EQ(run_text(), "migrated: 1 nodes pulled from Convex, 1 line(s)");
}

TEST_F(MirrorOnlyTest, PushSendsTheSessionsRefsToOrigin) {
  // The vault is built on the key file's place in the fixture's data directory, so the test does
  // not touch one outside it.
  secrets::set_default_vault(std::make_shared<secrets::Vault>(fx.data_dir / secrets::kKeyFileName));
  testing::ServedOrigin origin(fx.tmp / "remote", repo);
  // The token's host has to be the served origin's, since that is what the credential lookup
  // matches against.
  const std::string host = *url_host(origin.auth.origin_url);
  fx.db->execute("INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
                 "VALUES ('t', '" + host + "', 'github', 'secret', 't', 't')");
  node("node-a", std::nullopt, {add_op("a.txt", "A")}, {{"baseCommitOid", hex(main)}});
  args.push = true;
  // Two refs for a single node: its line and the meta ref.
  EXPECT_EQ(run_text(), "migrated: 1 nodes pulled from Convex, 1 line(s) + pushed 2 ref(s) to origin");
  git_oid there;
  // Looked up in origin's own repository, so the push is checked at its destination and not by the
  // note alone.
  EXPECT_EQ(git_reference_name_to_id(&there, origin.repo, meta_ref_name(kSid).c_str()), 0);
  EXPECT_EQ(git_reference_name_to_id(&there, origin.repo, line_ref("node-a").c_str()), 0);

  // Already converted: pushed again, or only skipped in a dry run.
  EXPECT_EQ(run_text(), "migrated: already had local refs; pushed 2 existing ref(s) to origin");
  // `push` is still set, so this shows that a dry run takes precedence over it and falls back to
  // the plain "skipped" answer.
  args.dry_run = true;
  EXPECT_EQ(run_text(), "skipped: already migrated (local meta ref exists)");
}

}  // namespace
}  // namespace vornelith::migrate
