/*
 * Runs the Convex commands against a fake backend on loopback and checks what they store, send,
 * log and emit. The fixture installs a vault and an HTTP client for the whole process, points the
 * application's deployment address at the fake, and puts a recorder in place of the desktop
 * windows. A typical test opens a database, stores a credential, then configures the connection,
 * which connects first and afterwards registers the device key for the credential's organisations.
 * That order matters: storing a credential needs the database, and a configure without
 * organisations registers nothing. Calls and log lines pile up over a test, so repeated steps
 * compare counts or look at the last entry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/secrets.hpp"
#include "db/credentials.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "cloud_device/convex_device.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "state/convex_slot.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_convex.hpp"
#include "support/log_capture.hpp"

namespace vornelith::commands {
namespace {

using codec::Json;
using testing::FakeConvex;

// Distinctive text, so that a search of log lines, errors, events and stored settings shows
// whether the credential leaked.
constexpr const char* kSignature = "sig-very-secret-1";

// Keeps each desktop event in order of arrival. The mutex covers the list because an emit may come
// from another thread than the test's.
struct Recorder : events::DesktopEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  void emit(const std::string& name, const Json& payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(name, payload);
  }
};

// Builds a complete credential as JSON text. The timestamp is a JSON number, and a later test
// finds it by its digits to turn it into a string, so the two must stay in step.
std::string credential_text(const std::vector<std::string>& org_ids) {
  return codec::dump(Json{{"valid", true},
                          {"userId", "user_1"},
                          {"organizationIds", org_ids},
                          {"timestamp", 1700000000000},
                          {"signature", kSignature}});
}

class ConvexCommandsTest : public testing::CommandTest {
 protected:
  ConvexCommandsTest() {
    // The key file lies under the fixture's own home directory, so texts sealed in one test depend
    // on no key from elsewhere.
    secrets::set_default_vault(std::make_shared<secrets::Vault>(home_.home() / "secret.key"));
    http::ClientConfig config;
    // The fake backend speaks plain HTTP on loopback, which the client is told to accept here;
    // plain HTTP to another host stays refused, as the status test relies on.
    config.allow_plain_http_to_loopback = true;
    http::set_api_client(std::make_shared<http::Client>(config));
    app_.convex->deployment_url = fake_.url();
    app_.events->set_desktop(windows_);
  }
  ~ConvexCommandsTest() override {
    // Client and vault are process-wide, so both are cleared here; otherwise the next test could
    // run with this one's.
    http::set_api_client(nullptr);
    secrets::set_default_vault(nullptr);
  }

  // Needs an open database. Success is a JSON null, so a refused credential shows up here and not
  // as a puzzling missing call later.
  void sign_in(const std::vector<std::string>& org_ids) {
    EXPECT_EQ(call("set_convex_auth_payload", {{"payload", credential_text(org_ids)}}), nullptr);
  }
  // Expects the command to succeed, which says only that the connection stands: a key registration
  // that fails is logged and still leaves the result null. Tests of a failing connection use
  // error_of instead.
  void configure(const std::string& device_id = "dev-1") {
    EXPECT_EQ(call("configure_convex", {{"device_id", device_id}}), nullptr);
  }
  // Gives the text as it lies in the database, sealed or not, and nullopt when the key has no row.
  std::optional<std::string> stored(std::string_view key) { return db::get_setting(app_.database(), key); }
  // A fresh database of its own for each case of a table.
  void open_case_database(const std::string& name) {
    // The name must differ from case to case, or a case would reopen the file with the settings of
    // the one before.
    auto db = db::Database::open(tmp_ / (name + ".db"));
    db.migrate();
    app_.set_database(db);
  }
  // The stored key pair's JSON text, unsealed.
  Json stored_keypair() {
    auto text = stored(cloud_device::kDeviceKeypairSetting);
    // The function returns a value, so it cannot use a fatal ASSERT; value_or in the next step
    // keeps a missing setting from dereferencing an empty optional.
    EXPECT_TRUE(text && secrets::Vault::is_protected(*text)) << text.value_or("(none)");
    return Json::parse(secrets::default_vault()->reveal(text.value_or("")));
  }
  // Picks the key registrations out of the calls the fake has received since the test began,
  // oldest first. Configuring twice with a usable key and organisations therefore gives two
  // entries.
  std::vector<FakeConvex::Call> sync_calls() {
    std::vector<FakeConvex::Call> out;
    for (auto& c : fake_.calls())
      if (c.path == "deviceKeys:syncOrgs") out.push_back(c);
    return out;
  }
  // Counts the captured lines that contain the fragment, once per line, over the whole test so
  // far. Callers that repeat a step take the count before it and expect one more.
  size_t lines_with(const std::string& fragment) {
    auto lines = log_.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    }));
  }

  // Built before the constructor's body runs, which already needs its address.
  FakeConvex fake_;
  testing::LogCapture log_;
  std::shared_ptr<Recorder> windows_ = std::make_shared<Recorder>();
};

TEST_F(ConvexCommandsTest, FirstRegistrationMakesSealsAndSendsTheKey) {
  open_database();
  sign_in({"org_a", "org_b", "org_c"});
  configure("dev-1");

  const Json pair = stored_keypair();
  std::vector<std::string> keys;
  for (auto it = pair.begin(); it != pair.end(); ++it) keys.push_back(it.key());
  // The order counts: an object that sorted its keys would give privateKey first, so this also
  // holds the JSON type to keeping insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"publicKey", "privateKey"}));
  EXPECT_EQ(pair["publicKey"].get<std::string>().size(), 88u);
  EXPECT_EQ(pair["privateKey"].get<std::string>().size(), 44u);
  // The stored text is not the pair in the clear, nor is what the web remote's setting read gives.
  const std::string raw = *stored(cloud_device::kDeviceKeypairSetting);
  // Neither the sealed text nor the setting command may show the private key, so the command is
  // compared with the raw stored text, not with the unsealed pair.
  EXPECT_EQ(raw.find(pair["privateKey"].get<std::string>()), std::string::npos);
  EXPECT_EQ(call("get_app_setting", {{"key", "_device_keypair"}}), Json(raw));

  auto calls = sync_calls();
  // Fatal, because the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "mutation");
  EXPECT_EQ(calls[0].args["deviceId"], "dev-1");
  EXPECT_EQ(calls[0].args["orgIds"], Json({"org_a", "org_b", "org_c"}));
  EXPECT_EQ(calls[0].args["publicKey"], pair["publicKey"]);
  EXPECT_EQ(calls[0].args["algorithm"], "ECDH-P256");
  EXPECT_EQ(calls[0].args["_auth"]["signature"], kSignature);
  // Three organisations go out in a single mutation, hence one log line with the count 3.
  EXPECT_EQ(lines_with("Device key synced across 3 org(s): dev-1"), 1u);
  EXPECT_EQ(lines_with("Convex connection established: " + fake_.url()), 1u);

  // A later registration sends the same key and keeps the stored pair.
  configure("dev-1");
  calls = sync_calls();
  // The list still holds the first call, so the later registration is at index 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args["publicKey"], pair["publicKey"]);
  // Compares the unsealed pairs, which holds whether or not the sealed text was written anew.
  EXPECT_EQ(stored_keypair(), pair);
  // Neither the credential nor the key reached a log line.
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find(kSignature), std::string::npos) << line;
    EXPECT_EQ(line.find(pair["privateKey"].get<std::string>()), std::string::npos) << line;
  }
}

TEST_F(ConvexCommandsTest, APairStoredInTheClearIsUsedAndSealedInPlace) {
  open_database();
  const std::string plain = R"({"publicKey":"PUBLIC-KEY-TEXT","privateKey":"PRIVATE-KEY-TEXT"})";
  // Written directly as a plain setting, so that the configure meets an unsealed pair.
  db::set_setting(app_.database(), cloud_device::kDeviceKeypairSetting, plain);
  sign_in({"org_a"});
  configure();
  auto calls = sync_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The text is no real key; it is sent just as stored, which proves the pair was read and not
  // generated again.
  EXPECT_EQ(calls[0].args["publicKey"], "PUBLIC-KEY-TEXT");
  // Sealing must keep the pair's text to the byte, not merely its JSON meaning.
  EXPECT_EQ(secrets::default_vault()->reveal(*stored(cloud_device::kDeviceKeypairSetting)), plain);
  EXPECT_TRUE(secrets::Vault::is_protected(*stored(cloud_device::kDeviceKeypairSetting)));
}

TEST_F(ConvexCommandsTest, StoredPairsThatCannotBeUsedSendNothing) {
  struct Case {
    const char* name;
    std::string stored;
    const char* warning;
  };
  // Each warning is a fragment of a log line. The third is also contained in the second case's
  // line, so it already counts 1 when its own case starts and must reach 2.
  const Case cases[] = {
      {"not JSON", "not json {", "stored keypair JSON failed to parse"},
      {"an empty object", "{}", "empty public key after load/generate for device dev-1"},
      {"a number for the key", R"({"publicKey":5,"privateKey":"x"})", "empty public key after load/generate"},
      {"sealed but damaged", std::string(secrets::kPrefix) + "AAAA", "reading the stored keypair failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_case_database("case-" + std::to_string(++n));
    db::set_setting(app_.database(), cloud_device::kDeviceKeypairSetting, c.stored);
    // The credential is kept in the database, so each fresh one needs its own; without it the
    // missing organisations alone would explain why nothing was sent.
    sign_in({"org_a"});
    const size_t before = lines_with(c.warning);
    const size_t sent = sync_calls().size();
    // The configure still succeeds: an unusable key stops the registration, not the connection.
    configure();
    EXPECT_EQ(lines_with(c.warning), before + 1);
    EXPECT_EQ(sync_calls().size(), sent);
    // The stored text stays as it was, no new pair over it (sealed in place where it was plain).
    const std::string now = stored(cloud_device::kDeviceKeypairSetting).value_or("(none)");
    // A damaged sealed text must remain untouched, while a plain one is sealed even though its
    // content is of no use.
    if (secrets::Vault::is_protected(c.stored)) {
      EXPECT_EQ(now, c.stored);
    } else {
      EXPECT_EQ(secrets::default_vault()->reveal(now), c.stored);
    }
  }
}

TEST_F(ConvexCommandsTest, AnEmptyStoredPairIsLikeNone) {
  open_database();
  // Unlike the empty object in the table above, which is kept and warned about, an empty text
  // leads to a new pair that is stored and registered.
  db::set_setting(app_.database(), cloud_device::kDeviceKeypairSetting, "");
  sign_in({"org_a"});
  configure();
  EXPECT_EQ(stored_keypair()["publicKey"].get<std::string>().size(), 88u);
  EXPECT_EQ(sync_calls().size(), 1u);
}

TEST_F(ConvexCommandsTest, APairThatCouldNotBeStoredIsNotRegistered) {
  open_database();
  // The trigger refuses the insert for this one key only, so storing the credential in the same
  // table still works and the failure is surely the key pair's.
  app_.database().execute(
      "CREATE TRIGGER refuse_keypair BEFORE INSERT ON app_settings WHEN NEW.key = '_device_keypair' "
      "BEGIN SELECT RAISE(ABORT, 'keypair store refused'); END");
  sign_in({"org_a"});
  configure();
  EXPECT_EQ(lines_with("Failed to store device keypair: "), 1u);
  // Sending the key anyway would register a public key whose private half was not kept.
  EXPECT_TRUE(sync_calls().empty());
  EXPECT_EQ(stored(cloud_device::kDeviceKeypairSetting), std::nullopt);
}

TEST_F(ConvexCommandsTest, WithoutOrganisationsNothingIsSent) {
  open_database();
  configure();  // no credential at all
  EXPECT_EQ(lines_with("No organization ids available for device key registration"), 1u);
  sign_in({});  // a credential without organisations
  configure();
  EXPECT_EQ(lines_with("No organization ids available for device key registration"), 2u);
  EXPECT_TRUE(sync_calls().empty());
  // The pair was made all the same, once.
  EXPECT_EQ(stored_keypair()["publicKey"].get<std::string>().size(), 88u);
}

TEST_F(ConvexCommandsTest, AFunctionErrorIsLoggedAsAFailure) {
  open_database();
  // Replaces the fake's answers before the configure, so that the registration itself gets the
  // error.
  fake_.answer_with([](const FakeConvex::Call&) { return FakeConvex::function_error("Not a member of org_a"); });
  sign_in({"org_a"});
  configure();
  EXPECT_EQ(lines_with("Failed to sync device key orgs: Not a member of org_a"), 1u);
  EXPECT_EQ(lines_with("Device key synced"), 0u);
  // The backend did answer, so a refused function call leaves the connection in place.
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));
}

TEST_F(ConvexCommandsTest, StatusFollowsTheHeldConnection) {
  open_database();
  EXPECT_EQ(call("get_convex_status"), "disconnected");
  // An address the client cannot use fails the command and changes nothing.
  app_.convex->deployment_url = "http://example.com";
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // error begins with this text.
  EXPECT_EQ(error_of("configure_convex", {{"device_id", "dev-1"}}).rfind("Internal error: Failed to connect to Convex: ", 0),
            0u);
  EXPECT_EQ(call("get_convex_status"), "disconnected");

  app_.convex->deployment_url = fake_.url();
  configure();
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));

  FakeConvex second;
  app_.convex->deployment_url = "ftp://nowhere";
  // A failed configure must not drop the connection that is already held.
  EXPECT_NE(error_of("configure_convex", {{"device_id", "dev-1"}}), "(no error)");
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));

  // Of two configures the second stays, and calls go to it.
  sign_in({"org_a"});
  app_.convex->deployment_url = second.url();
  configure();
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + second.url()));
  // The configure on the first backend ran before any credential was stored, so that backend never
  // got a registration; the one call counted below went to the second.
  EXPECT_TRUE(sync_calls().empty());
  EXPECT_EQ(second.calls().size(), 1u);
}

TEST_F(ConvexCommandsTest, TheDeviceIdEventGoesToTheWindowsOnly) {
  open_database();
  // Empties the queue of earlier events, so that the last check sees just those of the configure.
  drain();
  configure("some-other-device");
  std::vector<std::pair<std::string, Json>> seen;
  {
    // Copies the list under its lock and compares outside it.
    std::lock_guard lock(windows_->mutex);
    seen = windows_->seen;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Json>>{{"convex:device_id", Json("some-other-device")}}));
  for (auto& item : drain()) EXPECT_NE(item.name, "convex:device_id");
}

TEST_F(ConvexCommandsTest, DeviceIdComesFromTheDatabase) {
  // Without a database the command answers null instead of failing.
  EXPECT_EQ(call("get_convex_device_id"), nullptr);
  open_database();
  Json id = call("get_convex_device_id");
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(call("get_convex_device_id"), id);
  EXPECT_EQ(id, db::get_or_create_device_id(app_.database()));
}

TEST_F(ConvexCommandsTest, TheHandedOverCredentialIsKeptSealedAndReachesAuth) {
  // There is no database yet, so the credential has nowhere to be kept and the command must fail.
  EXPECT_EQ(error_of("set_convex_auth_payload", {{"payload", credential_text({"org_a"})}}),
            "Internal error: Database not initialized");
  open_database();
  sign_in({"org_a", "org_b"});
  const std::string raw = stored(cloud_device::kConvexAuthPayloadSetting).value_or("");
  EXPECT_TRUE(secrets::Vault::is_protected(raw));
  EXPECT_EQ(raw.find(kSignature), std::string::npos);
  configure();
  ASSERT_EQ(sync_calls().size(), 1u);
  EXPECT_EQ(sync_calls()[0].args["_auth"]["organizationIds"], Json({"org_a", "org_b"}));

  // A text that is no credential is refused, the stored one kept, and the error quotes nothing.
  std::string bad = credential_text({"org_a"});
  // Puts quotes round the 13 digits, which leaves valid JSON with a timestamp of the wrong type.
  bad.replace(bad.find("1700000000000"), 13, "\"1700000000000\"");
  std::string error = error_of("set_convex_auth_payload", {{"payload", bad}});
  EXPECT_NE(error.find("Invalid auth payload: timestamp: invalid type: string, expected i64"), std::string::npos)
      << error;
  EXPECT_EQ(error.find(kSignature), std::string::npos);
  EXPECT_EQ(stored(cloud_device::kConvexAuthPayloadSetting), std::optional<std::string>(raw));

  // Cleared: neither the held connection nor the next one sends `_auth`.
  EXPECT_EQ(call("set_convex_auth_payload", {{"payload", nullptr}}), nullptr);
  EXPECT_EQ(stored(cloud_device::kConvexAuthPayloadSetting), std::nullopt);
  fake_.answer_with(nullptr);
  {
    // The held connection is used under the state's mutex, and the block releases it before the
    // next configure.
    std::unique_lock lock(app_.convex->mutex);
    app_.convex->connection->mutation("probe:held", {});
  }
  // Makes sure the last call is the probe, so the check for `_auth` looks at the right one.
  EXPECT_EQ(fake_.calls().back().path, "probe:held");
  EXPECT_FALSE(fake_.calls().back().args.contains("_auth"));
  cloud_device::configure_convex_connection_for_state(app_, fake_.url(), "dev-1");
  {
    std::unique_lock lock(app_.convex->mutex);
    app_.convex->connection->mutation("probe:run", {});
  }
  EXPECT_FALSE(fake_.calls().back().args.contains("_auth"));
  // Nothing of the credential went out as an event.
  for (auto& item : drain()) EXPECT_EQ(item.payload_json.find(kSignature), std::string::npos) << item.name;
}

TEST_F(ConvexCommandsTest, ConnectingNeedsAnAnswerFromTheBackend) {
  open_database();
  // A backend that takes the connection and never answers, and an address where nothing listens.
  testing::LoopbackHttpServer silent([](const testing::HttpExchange&) {
    testing::HttpReply reply;
    reply.hang = true;
    return reply;
  });
  http::ClientConfig config;
  config.allow_plain_http_to_loopback = true;
  // Bounds the wait for the silent server, which would otherwise hold the test for the client's
  // usual timeout.
  config.read_timeout = std::chrono::seconds(1);
  http::set_api_client(std::make_shared<http::Client>(config));
  for (const std::string& address :
       {silent.url(), "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())}) {
    SCOPED_TRACE(address);
    app_.convex->deployment_url = address;
    const std::string error = error_of("configure_convex", {{"device_id", "dev-1"}});
    EXPECT_EQ(error.rfind("Internal error: Failed to connect to Convex: ", 0), 0u) << error;
    EXPECT_EQ(call("get_convex_status"), "disconnected");
  }
  // Only the first address has a server behind it, so one exchange is the whole traffic of both
  // attempts: the request that tests whether the backend answers.
  ASSERT_EQ(silent.exchanges().size(), 1u);
  EXPECT_EQ(silent.exchanges()[0].method, "GET");
  EXPECT_EQ(silent.exchanges()[0].target, "/version");
  // The device id event and the key registration come after a successful connect, so a failed one
  // leaves no trace of either.
  EXPECT_TRUE(windows_->seen.empty());
  EXPECT_EQ(lines_with("No organization ids available"), 0u);

  // A backend that answers, whatever it answers to that call, is connected; the call made no
  // function call of its own.
  app_.convex->deployment_url = fake_.url();
  configure();
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));
  // No credential is stored in this test, so the registration has no organisations and sends
  // nothing either.
  EXPECT_TRUE(fake_.calls().empty());
  // The connection held before stays when the next address does not answer.
  app_.convex->deployment_url = silent.url();
  EXPECT_NE(error_of("configure_convex", {{"device_id", "dev-1"}}), "(no error)");
  EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));
}

TEST_F(ConvexCommandsTest, AStoredCredentialThatCannotBeReadIsAWarning) {
  struct Case {
    const char* name;
    std::string stored;
    // Whether the test seals the text before storing it. The damaged one goes in as it is, since
    // it already carries the prefix of a sealed text.
    bool sealed;
  };
  const Case cases[] = {
      {"sealed but damaged", std::string(secrets::kPrefix) + "AAAA", false},
      {"no credential", R"({"valid":true,"userId":"user-secret-77"})", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_case_database("credential-" + std::to_string(++n));
    // This text unseals well but lacks the organisations, timestamp and signature, so reading
    // fails at a later step than in the damaged case.
    if (c.sealed) db::set_sealed_setting(app_.database(), cloud_device::kConvexAuthPayloadSetting, c.stored);
    else db::set_setting(app_.database(), cloud_device::kConvexAuthPayloadSetting, c.stored);
    const size_t before = lines_with("warning");
    configure();
    // The log runs on across the cases, so the count equals the case number: 1 after the first, 2
    // after the second.
    EXPECT_EQ(lines_with("The stored Convex credential cannot be read"), static_cast<size_t>(n));
    EXPECT_GT(lines_with("warning"), before);
    EXPECT_EQ(call("get_convex_status"), Json("connected:" + fake_.url()));
    std::unique_lock lock(app_.convex->mutex);
    // An unreadable credential is left out and the connection goes on without one.
    EXPECT_FALSE(app_.convex->connection->auth_payload());
  }
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("user-secret-77"), std::string::npos) << line;
}

}  // namespace
}  // namespace vornelith::commands
