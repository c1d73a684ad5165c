// Error telemetry against a loopback fake of the analytics service.

#include <gtest/gtest.h>

#include <thread>

#include "app/telemetry.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "product/builtin_config.hpp"
#include "events/events.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app::telemetry {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::LoopbackHttpServer;
using testing::LogCapture;
using testing::TempDir;

struct FakeService {
  std::mutex mutex;
  std::vector<HttpExchange> seen;
  int status = 204;
  LoopbackHttpServer server{[this](const HttpExchange& e) {
    std::lock_guard lock(mutex);
    seen.push_back(e);
    return HttpReply{status, {}, ""};
  }};
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  TelemetryConfig config() { return {server.url(""), "phc_test", true}; }
};

TEST(TelemetryTest, SendsTheExactBodyUnderTheStoredIdentityElseTheMachineId) {
  TempDir dir;
  FakeService fake;
  send_capture(fake.config(), dir.path(), "init", "App init failed: x", "m-hash");
  persist_identity(dir.path(), "  user-7 \n");
  EXPECT_EQ(fs::read_file(dir / kIdentityFileName), R"({"user_id":"user-7"})");
  send_capture(fake.config(), dir.path(), "tray", "no tray", "m-hash");
  dir.write(kIdentityFileName, R"({"user_id":""})");
  send_capture(fake.config(), dir.path(), "t", "m", "m-hash");
  dir.write(kIdentityFileName, R"({"user_id":"u"} trailing)");
  send_capture(fake.config(), dir.path(), "t", "m", "");
  persist_identity(dir.path(), " ");
  EXPECT_FALSE(std::filesystem::exists(dir / kIdentityFileName));

  ASSERT_EQ(fake.seen.size(), 4u);
  EXPECT_EQ(fake.seen[0].method, "POST");
  EXPECT_EQ(fake.seen[0].target, "/capture/");
  EXPECT_EQ(fake.seen[0].body,
            R"({"api_key":"phc_test","event":"error_occurred","distinct_id":"m-hash","properties":{"error_type":"init",)"
            R"("error_message":"App init failed: x","error_source":"backend","app_version":"2.3.14","os":"linux",)"
            R"("arch":"x86_64","machine_id":"m-hash"}})");
  auto distinct = [&](size_t i) { return codec::Json::parse(fake.seen[i].body)["distinct_id"]; };
  EXPECT_EQ(distinct(1), "user-7");
  EXPECT_EQ(distinct(2), "m-hash");
  EXPECT_EQ(distinct(3), "");
}

TEST(TelemetryTest, AFailedAnswerIsLoggedOnceAndNoAddressSendsNothing) {
  TempDir dir;
  FakeService fake;
  fake.status = 500;
  LogCapture logs;
  send_capture(fake.config(), dir.path(), "t", "m", "x");
  EXPECT_EQ(fake.seen.size(), 1u);
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("posthog: capture returned 500") != std::string::npos; }),
            1);
  TelemetryConfig none = fake.config();
  none.host.clear();
  send_capture(none, dir.path(), "t", "m", "x");
  EXPECT_EQ(fake.seen.size(), 1u);
}

TEST(TelemetryTest, EmitErrorReportsMaskedTextAndNoRawMachineId) {
  TempDir dir;
  FakeService fake;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  state::AppState app;
  app.runtime = runtime;
  install_error_reporter(app, fake.config());
  auto receiver = app.events->channel().subscribe();
  events::emit_error(*app.events, "init", "App init failed: push to https://ann:pw@git.example/x with token=abc123");
  auto item = receiver->try_recv();
  ASSERT_TRUE(item);
  auto payload = codec::Json::parse(item->payload_json);
  EXPECT_EQ(payload["error_message"], "App init failed: push to https://***@git.example/x with token=***");
  std::string raw;
  try {
    raw = get_machine_id();
  } catch (...) {
  }
  EXPECT_EQ(payload["machine_id"], events::anonymous_machine_id(raw));
  if (!raw.empty()) {
    EXPECT_EQ(payload["machine_id"].get<std::string>().size(), 64u);
  }
  for (int i = 0; i < 1000 && fake.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime->shutdown();
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].body.find(raw.empty() ? "\x01" : raw), std::string::npos);
  EXPECT_NE(fake.seen[0].body.find("token=***"), std::string::npos);
}

// The address and key are settings: stored ones replace the built-in values at the next report,
// an empty or missing one keeps them.
TEST(TelemetryTest, TheStoredSettingsReplaceTheBuiltInAddressAndKey) {
  TempDir dir;
  FakeService fake;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  state::AppState app;
  app.runtime = runtime;
  app.data_dir = dir.path();
  TelemetryConfig defaults = fake.config();
  defaults.host.clear();  // built in: nowhere to send
  install_error_reporter(app, defaults);
  auto db = db::Database::open(dir / "vornelith.db");
  db.migrate();
  app.set_database(db);

  EXPECT_EQ(configured(db, defaults).host, "");
  EXPECT_EQ(configured(db, defaults).api_key, "phc_test");
  db::set_setting(db, kApiKeySetting, "");
  EXPECT_EQ(configured(db, defaults).api_key, "phc_test");

  db::set_setting(db, kHostSetting, fake.server.url(""));
  db::set_setting(db, kApiKeySetting, "phc_owner");
  events::emit_error(*app.events, "init", "boom");
  for (int i = 0; i < 1000 && fake.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime->shutdown();
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(codec::Json::parse(fake.seen[0].body)["api_key"], "phc_owner");
  EXPECT_EQ(builtin_config().api_key, std::string(product::kAnalyticsApiKey));
}

TEST(TelemetryTest, SecretsAreMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"clone https://user:secret@host/repo failed", "clone https://***@host/repo failed"},
      {"api_key: sk-123 and password=hunter2", "api_key: *** and password=***"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: Bearer ***"},
      {"sent Bearer abcdefgh12345 upstream", "sent Bearer *** upstream"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(events::mask_secrets(in), out) << in;
}

}  // namespace
}  // namespace vornelith::app::telemetry
