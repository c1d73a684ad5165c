// Cloud access for legacy sessions: the context's start, the session-key lookup through the
// mirror table and the fake backend, and artifact hydration from checkpoint manifests.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "cloud_fixture.hpp"
#include "common/hash.hpp"
#include "common/secrets.hpp"
#include "common/session_ids.hpp"
#include "convex_client/wire.hpp"
#include "db/credentials.hpp"
#include "db/runtime_settings.hpp"
#include "db/schema.hpp"
#include "fixture.hpp"
#include "migrate/hydration.hpp"
#include "support/fake_convex.hpp"

namespace vornelith::migrate {
namespace {

using codec::Json;
using testing::CaptureStderr;
using testing::LegacyFixture;
using testing::StoredDevice;
using vornelith::testing::FakeConvex;
using vornelith::testing::HttpReply;

namespace stdfs = std::filesystem;

const std::string kContentKey = "content-key-of-the-session-0001!";
const std::string kSession = "11111111-2222-3333-4444-555555555555";

template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A legacy database with one session mapped to a cloud session, the device stored, and a fake
// backend that answers getWrappedKey with the session key wrapped for this device.
struct CloudTest : ::testing::Test {
  LegacyFixture fx;
  StoredDevice device;
  FakeConvex cloud;
  std::string wrapped = testing::wrap_for_device(kContentKey, device.keys.public_key, true);

  void SetUp() override {
    http::set_api_client(testing::loopback_client(std::chrono::seconds(2)));
    fx.db->execute("UPDATE projects SET org_id = 'org', convex_project_id = 'cp' WHERE id = 'p0'");
    fx.add_session(kSession, {{"branch_name", std::string("feature/x")}});
    fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, branch_name, "
                   "agent_type) VALUES ('cloud-s1', 'org', 'cp', 'feature/x', 'claude-code')");
    cloud.answer_with([this](const FakeConvex::Call& call) {
      if (call.path == "sessionKeys:getWrappedKey") return FakeConvex::success({{"wrappedKey", base64_encode(wrapped)}});
      return FakeConvex::function_error("unexpected " + call.path);
    });
  }
  void TearDown() override { http::set_api_client(nullptr); }

  std::optional<std::string> url() const { return cloud.url(); }
};

TEST(StoredKeypair, ReadsTheApplicationsRecordStrictly) {
  const std::string pub = base64_encode("PUB");
  const std::string priv = base64_encode("PRIVATE");
  auto pair = parse_stored_keypair(R"({"publicKey":")" + pub + R"(","privateKey":")" + priv + R"(","extra":1})");
  EXPECT_EQ(pair, std::make_pair(std::string("PRIVATE"), std::string("PUB")));
  EXPECT_EQ(parse_stored_keypair(R"([")" + pub + R"(", ")" + priv + R"("])"), pair);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty object", "{}", "missing field `publicKey` at line 1 column 2"},
      {"three strings", R"(["UA==","UA==","UA=="])", "invalid length 3, expected fewer elements in array at line 1 column 22"},
      {"one string", R"(["UA=="])", "invalid length 1, expected a map with 2 elements at line 1 column 8"},
      {"a repeated member", R"({"publicKey":"UA==","publicKey":"UA==","privateKey":"UA=="})",
       "duplicate field `publicKey` at line 1 column 31"},
      {"not a string", R"({"publicKey":1,"privateKey":"UA=="})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"trailing text", R"({"publicKey":"UA==","privateKey":"UA=="} x)", "trailing characters at line 1 column 42"},
      {"public key without padding (checked first)", R"({"publicKey":"UA","privateKey":"!"})",
       "decode publicKey: invalid length 2 (padding to a multiple of 4 is required)"},
      {"stray bits", R"({"publicKey":"UB==","privateKey":"UA=="})", "decode publicKey: non-zero unused bits in the last symbol"},
      {"url-safe alphabet", R"({"publicKey":"UA==","privateKey":"a-b_"})", "decode privateKey: invalid byte 0x2d at offset 1"},
      {"padding inside", R"({"publicKey":"UA==","privateKey":"U=A="})", "decode privateKey: invalid padding at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { parse_stored_keypair(c.text); }), c.error);
  }
}

TEST_F(CloudTest, InitReadsEverythingLocalBeforeConnecting) {
  struct Case {
    const char* name;
    bool keypair, device_id, credential;
    std::string error;
  };
  const Case cases[] = {
      {"no key pair", false, true, true, "missing _device_keypair in local DB - this device has never run the app"},
      {"no device id", true, false, true, "missing device_id in local DB"},
      {"no credential", true, true, false,
       "missing Convex account credential (_convex_auth_payload) in local DB - sign in to the desktop app first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.db->execute("DELETE FROM app_settings");
    if (c.keypair) device.store_keypair(*fx.db);
    if (c.device_id) device.store_device_id(*fx.db);
    if (c.credential) device.store_credential(*fx.db);
    CaptureStderr err;
    EXPECT_EQ(error_of([&] { HydrationContext::init(url(), *fx.db); }), c.error);
    // Nothing reached the network, not even the connect line.
    EXPECT_EQ(err.text(), "");
  }
  db::set_setting(*fx.db, convex_client::kConvexAuthPayloadSetting, R"({"valid":true})");
  EXPECT_EQ(error_of([&] { HydrationContext::init(url(), *fx.db); }).rfind("unreadable Convex account credential", 0), 0u);
  EXPECT_TRUE(cloud.calls().empty());
}

TEST_F(CloudTest, InitConnectsOverHttpsOnlyAndNeverPrintsUserInfo) {
  device.store_all(*fx.db);
  {
    CaptureStderr err;
    EXPECT_EQ(error_of([&] { HydrationContext::init(std::string("http://user:hunter2@example.com/x"), *fx.db); }),
              "Convex connect: not an https deployment address: http://example.com/x");
    EXPECT_EQ(err.text(), "    [convex] connecting to http://example.com/x\n");
  }
  {
    CaptureStderr err;
    HydrationContext context = HydrationContext::init(std::nullopt, *fx.db);
    EXPECT_EQ(err.text(), "    [convex] connecting to " + std::string(convex_client::default_deployment_url()) + "\n");
    EXPECT_EQ(context.device_id, "device-1");
    EXPECT_EQ(context.private_key, device.keys.private_key);
    EXPECT_TRUE(context.session_keys.empty());
    ASSERT_TRUE(context.connection.auth_payload());
    EXPECT_EQ(context.connection.auth_payload()->user_id, "user_9");
  }
  // The application seals its key pair and credential; both still read.
  secrets::set_default_vault(std::make_shared<secrets::Vault>(fx.tmp / "vault.key"));
  const std::string pair_text = *db::get_setting(*fx.db, convex_client::crypto::kDeviceKeypairSetting);
  db::set_sealed_setting(*fx.db, convex_client::crypto::kDeviceKeypairSetting, pair_text);
  db::set_sealed_setting(*fx.db, convex_client::kConvexAuthPayloadSetting, device.credential_json);
  ASSERT_TRUE(secrets::Vault::is_protected(*db::get_setting(*fx.db, convex_client::kConvexAuthPayloadSetting)));
  CaptureStderr err;
  EXPECT_EQ(HydrationContext::init(url(), *fx.db).private_key, device.keys.private_key);
  EXPECT_TRUE(cloud.calls().empty());
}

TEST_F(CloudTest, TheSessionKeyIsFetchedOnceWithTheStoredCredential) {
  device.store_all(*fx.db);
  CaptureStderr err;
  HydrationContext context = HydrationContext::init(url(), *fx.db);
  SharedContentKey key = context.session_key(kSession, *fx.db);
  EXPECT_EQ(key->bytes(), kContentKey);
  EXPECT_EQ(context.session_key(kSession, *fx.db), key);
  EXPECT_EQ(err.text(), "    [convex] connecting to " + cloud.url() + "\n    [hydration] " + kSession +
                            " -> convex_session=cloud-s1 device=device-1\n");
  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "query");
  EXPECT_EQ(calls[0].path, "sessionKeys:getWrappedKey");
  EXPECT_EQ(calls[0].args["sessionId"], "cloud-s1");
  EXPECT_EQ(calls[0].args["deviceId"], "device-1");
  EXPECT_EQ(calls[0].args["_auth"]["userId"], "user_9");
  EXPECT_EQ(calls[0].args["_auth"]["signature"], "sig-9");

  // A key wrapped for another device does not open, and nothing is kept for the session.
  wrapped = testing::wrap_for_device(kContentKey, convex_client::crypto::generate_device_keypair().public_key, false);
  fx.add_session("other-session", {{"branch_name", std::string("feature/x")}});
  EXPECT_EQ(error_of([&] { context.session_key("other-session", *fx.db); }), "unwrap_session_key: Decryption failed");
  EXPECT_EQ(context.session_keys.count("other-session"), 0u);
}

TEST_F(CloudTest, AnyAuthArgumentIsReplacedByTheCredential) {
  device.store_all(*fx.db);
  CaptureStderr err;
  HydrationContext context = HydrationContext::init(url(), *fx.db);
  context.connection.query("sessionKeys:hasAnyWrappedKey", {{"_auth", "forged"}, {"sessionId", "x"}});
  EXPECT_EQ(cloud.calls().at(0).args["_auth"]["userId"], "user_9");
}

TEST_F(CloudTest, TheCloudSessionIdComesFromTheMirrorByPrIssueThenBranch) {
  fx.db->write([](db::Connection& c) { c.execute_script(db::schema::kMigrationUndo); });
  fx.db->execute("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, pr_number, "
                 "issue_id, branch_name, agent_type) VALUES "
                 "('by-pr', 'org', 'cp', 42, NULL, 'other', 'claude-code'), "
                 "('by-issue', 'org', 'cp', NULL, 'ENG-7', NULL, 'codex'), "
                 "('negative', 'org', 'cp', -3, NULL, NULL, 'codex')");
  fx.add_project("unmapped", std::nullopt);
  struct Case {
    const char* name;
    std::map<std::string, db::SqlValue> columns;
    std::string result;  // or the error
  };
  const std::string s = "sess-";
  const Case cases[] = {
      {"the PR wins over a matching branch",
       {{"pr_number", int64_t(42)}, {"issue_id", std::string("ENG-7")}, {"branch_name", std::string("feature/x")}},
       "by-pr"},
      {"the issue when the PR misses",
       {{"pr_number", int64_t(41)}, {"issue_id", std::string("ENG-7")}, {"agent_type", std::string("codex")}},
       "by-issue"},
      {"the agent type must match", {{"issue_id", std::string("ENG-7")}}, "error: no convex_session_mirror row found for local session sess-3 (tried: issue_id=ENG-7)"},
      {"no agent type matches every agent type", {{"issue_id", std::string("ENG-7")}, {"agent_type", db::SqlValue()}},
       "by-issue"},
      {"a negative PR number", {{"pr_number", int64_t(-3)}, {"agent_type", std::string("codex")}}, "negative"},
      {"every disambiguator missed",
       {{"pr_number", int64_t(42)}, {"issue_id", std::string("ENG-7")}, {"branch_name", std::string("feature/x")},
        {"agent_type", std::string("gemini")}},
       "error: no convex_session_mirror row found for local session sess-6 (tried: pr_number=42, issue_id=ENG-7, "
       "branch_name=feature/x)"},
      {"nothing to disambiguate", {}, "error: session sess-7 has no PR/issue/branch to disambiguate"},
      {"an empty branch is a value", {{"branch_name", std::string("")}},
       "error: no convex_session_mirror row found for local session sess-8 (tried: branch_name=)"},
      {"a project that never reached the cloud",
       {{"project_id", std::string("unmapped")}, {"branch_name", std::string("feature/x")}},
       "error: session sess-9 has no canonical org/project mapping (never reached Convex)"},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = s + std::to_string(n++);
    fx.add_session(id, c.columns);
    std::string got;
    try {
      got = resolve_convex_session_id(*fx.db, id);
    } catch (const MigrateError& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.result);
  }

  // A split session is read from its undo record; so is one whose project row is gone.
  const std::string split = "aaaaaaaa-0000-0000-0000-000000000001";
  fx.db->execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?1, 'sessions', ?2, 't')",
                 short_sid_from_uuid(split),
                 std::string(R"({"project_id":"p0","branch_name":"feature/x","agent_type":"claude-code","pr_number":"42"})"));
  EXPECT_EQ(resolve_convex_session_id(*fx.db, split), "cloud-s1");  // a text pr_number is no PR number
  const std::string orphan = "bbbbbbbb-0000-0000-0000-000000000002";
  fx.add_session(orphan, {{"project_id", std::string("gone")}, {"pr_number", int64_t(1)}});
  fx.db->execute("INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?1, 'sessions', ?2, 't')",
                 short_sid_from_uuid(orphan), std::string(R"({"project_id":"p0","pr_number":42,"agent_type":"claude-code"})"));
  EXPECT_EQ(resolve_convex_session_id(*fx.db, orphan), "by-pr");
  EXPECT_EQ(error_of([&] { resolve_convex_session_id(*fx.db, "cccccccc-0000-0000-0000-000000000003"); }),
            "session cccccccc-0000-0000-0000-000000000003 not in DB or migration undo log");
}

TEST_F(CloudTest, WrappedKeyAnswersAndNoWrappedKey) {
  device.store_all(*fx.db);
  CaptureStderr err;
  HydrationContext context = HydrationContext::init(url(), *fx.db);
  const std::string validator = "ArgumentValidationError: Value does not match validator.\nPath: .sessionId\nValidator: v.id(\"sessions\")";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;  // "NoWrappedKey" for that kind
  };
  const Case cases[] = {
      {"null", FakeConvex::success(nullptr), "NoWrappedKey"},
      {"a list", FakeConvex::success(Json::array({1})), "NoWrappedKey"},
      {"no wrappedKey", FakeConvex::success({{"keyEpoch", 0}}), "NoWrappedKey"},
      {"the session id refused by its validator", FakeConvex::function_error(validator), "NoWrappedKey"},
      {"another validator", FakeConvex::function_error("Value does not match validator v.string()"),
       "sessionKeys:getWrappedKey error: Value does not match validator v.string()"},
      {"a function error", FakeConvex::function_error("boom"), "sessionKeys:getWrappedKey error: boom"},
      {"an application error",
       FakeConvex::json({{"status", "error"}, {"errorMessage", "denied"}, {"errorData", {{"code", "NO"}}}}, 400),
       R"(sessionKeys:getWrappedKey unexpected: ApplicationError { message: "denied", data: {"code":"NO"} })"},
      {"not a string", FakeConvex::success({{"wrappedKey", 5}}), "wrappedKey is not a string"},
      {"not base64", FakeConvex::success({{"wrappedKey", "abc"}}),
       "decode wrappedKey: invalid length 3 (padding to a multiple of 4 is required)"},
      {"HTTP 403", FakeConvex::json({{"code", "Forbidden"}, {"message", "no"}}, 403),
       "sessionKeys:getWrappedKey: HTTP 403 Forbidden: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.answer_with([&](const FakeConvex::Call&) { return c.reply; });
    std::string got;
    try {
      fetch_wrapped_session_key(context.connection, "cloud-s1", "device-1");
      got = "(key)";
    } catch (const NoWrappedKey& e) {
      got = "NoWrappedKey";
      EXPECT_EQ(std::string(e.what()),
                "no wrapped session key on Convex for this device - session's content key was never shared with this "
                "device");
    } catch (const MigrateError& e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
  }
}

TEST_F(CloudTest, AStoppedBackendEndsTheCallInTime) {
  http::set_api_client(testing::loopback_client(std::chrono::seconds(1)));
  device.store_all(*fx.db);
  CaptureStderr err;
  HydrationContext context = HydrationContext::init(url(), *fx.db);
  cloud.answer_with([](const FakeConvex::Call&) {
    HttpReply reply;
    reply.hang = true;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { context.session_key(kSession, *fx.db); }).rfind("sessionKeys:getWrappedKey: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(context.session_keys.empty());
}

// Checkpoint manifests as the application laid them out: the checkpoint directory holds the
// manifest and its artifact files.
struct HydrateTest : CloudTest {
  stdfs::path dir = fx.data_dir / "checkpoints" / kSession / "cp1";
  std::optional<HydrationContext> slot;

  std::string manifest(const Json& value) {
    write_file(dir / "manifest.json", value.dump());
    return (dir / "manifest.json").string();
  }
  Json entry(const std::string& name) { return {{"artifact_path", (dir / name).string()}}; }
};

const std::string kDelta =
    R"({"format_version":1,"operations":[{"op":"Add","path":"a.txt","content":"aGk=","executable":false}]})";

TEST_F(HydrateTest, PlainDeltasNeedNoCloud) {
  // No device data and no credential: a plain delta is read all the same.
  write_file(dir / "delta.json", kDelta);
  auto delta = hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("delta.json")}}), url());
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->operations.size(), 1u);
  EXPECT_EQ(delta->operations[0].path(), "a.txt");
  EXPECT_FALSE(slot);

  EXPECT_FALSE(hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", nullptr}}), url()));
  EXPECT_FALSE(hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest(Json::object()), url()));
  EXPECT_FALSE(hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest(Json::array()), url()));
  EXPECT_EQ(error_of([&] {
              hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", {{"artifact_path", 1}}}}), url());
            }),
            "manifest workspace_delta_artifact.artifact_path missing");
  EXPECT_EQ(error_of([&] { hydrate_checkpoint_delta(slot, *fx.db, kSession, (dir / "none.json").string(), url()); }),
            "read manifest " + (dir / "none.json").string() + ": No such file or directory");
  // A missing delta file fails before any context is built.
  EXPECT_EQ(error_of([&] {
              hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("gone.json")}}), url());
            }),
            "artifact " + (dir / "gone.json").string() + " not on disk and Convex download not implemented yet");
  EXPECT_FALSE(slot);
  EXPECT_TRUE(cloud.calls().empty());
}

TEST_F(HydrateTest, CiphertextDeltasAreOpenedWithTheSessionKey) {
  device.store_all(*fx.db);
  CaptureStderr err;
  write_file(dir / "sealed.bin", testing::seal_artifact(kContentKey, kDelta));
  auto delta = hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("sealed.bin")}}), url());
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->operations[0].path(), "a.txt");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->session_keys.count(kSession), 1u);

  // Corrupt JSON is taken for ciphertext and fails in decryption, the cached key reused.
  write_file(dir / "corrupt.json", "{\"operations\": [ this is not json at all");
  EXPECT_EQ(error_of([&] {
              hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("corrupt.json")}}), url());
            }),
            "decrypt artifact: Decryption failed");
  write_file(dir / "sealed-bad.bin", testing::seal_artifact(kContentKey, "{\"operations\":7}"));
  EXPECT_EQ(error_of([&] {
              hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("sealed-bad.bin")}}), url());
            }).rfind("deserialize WorkspaceDelta: ", 0),
            0u);
  EXPECT_EQ(cloud.calls().size(), 1u);
}

TEST_F(HydrateTest, ArtifactBytesAndTheirFallback) {
  write_file(dir / "scrollback.bin", std::string("raw\0bytes", 9));
  const Json manifest_doc = {{"terminal_scrollback_artifact", entry("scrollback.bin")},
                             {"recording_delta_artifact", nullptr},
                             {"agent_session_delta_artifact", {{"artifact_path", 3}}},
                             {"terminal_history_artifact", entry("missing.bin")}};
  auto by_key = [&](std::string_view key) {
    return hydrate_manifest_artifact_by_key(slot, *fx.db, kSession, url(), manifest_doc, key);
  };
  EXPECT_EQ(by_key("terminal_scrollback_artifact"), std::string("raw\0bytes", 9));
  EXPECT_FALSE(by_key("recording_delta_artifact"));
  EXPECT_FALSE(by_key("agent_session_delta_artifact"));
  EXPECT_FALSE(by_key("cli_session_id"));
  EXPECT_FALSE(hydrate_manifest_artifact_by_key(slot, *fx.db, kSession, url(), Json::array(), "x"));
  EXPECT_FALSE(slot);

  // A missing file needs the cloud: without device data the context fails, with its prefix.
  EXPECT_EQ(error_of([&] { by_key("terminal_history_artifact"); }),
            "hydration init (needed for artifact path): missing _device_keypair in local DB - this device has never run "
            "the app");
  EXPECT_FALSE(slot);

  device.store_all(*fx.db);
  CaptureStderr err;
  // The key is obtained before the file is read again, so a missing key is what is reported.
  cloud.answer_with([](const FakeConvex::Call&) { return FakeConvex::success(nullptr); });
  EXPECT_THROW(by_key("terminal_history_artifact"), NoWrappedKey);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->session_keys.empty());
  cloud.answer_with([this](const FakeConvex::Call&) { return FakeConvex::success({{"wrappedKey", base64_encode(wrapped)}}); });
  EXPECT_EQ(error_of([&] { by_key("terminal_history_artifact"); }),
            "artifact " + (dir / "missing.bin").string() +
                " not on disk and download fallback is unavailable: No such file or directory");
  EXPECT_EQ(slot->session_keys.count(kSession), 1u);
}

TEST_F(HydrateTest, NoWrappedKeyPassesThroughDeltaHydration) {
  device.store_all(*fx.db);
  CaptureStderr err;
  cloud.answer_with([](const FakeConvex::Call&) {
    return FakeConvex::function_error("Value does not match validator. Validator: v.id(\"sessions\")");
  });
  write_file(dir / "sealed.bin", testing::seal_artifact(kContentKey, kDelta));
  EXPECT_THROW(
      hydrate_checkpoint_delta(slot, *fx.db, kSession, manifest({{"workspace_delta_artifact", entry("sealed.bin")}}), url()),
      NoWrappedKey);
  // The context stays for the run although the call failed.
  EXPECT_TRUE(slot);
}

}  // namespace
}  // namespace vornelith::migrate
