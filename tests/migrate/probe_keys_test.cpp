// The hidden key probe against the fake backend: one block per session, each answer kind, the
// 50-session cap, and a state file left as it was.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cloud_fixture.hpp"
#include "fixture.hpp"
#include "migrate/probe_keys.hpp"
#include "migrate/tool.hpp"
#include "support/fake_convex.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::migrate {
namespace {

using codec::Json;
using testing::CaptureStderr;
using testing::LegacyFixture;
using testing::StoredDevice;
using vornelith::testing::FakeConvex;
using vornelith::testing::HttpReply;

struct ProbeKeysTest : ::testing::Test {
  LegacyFixture fx;
  StoredDevice device;
  FakeConvex cloud;

  void SetUp() override {
    http::set_api_client(testing::loopback_client(std::chrono::seconds(5)));
    fx.add_older_columns();
    device.store_all(*fx.db);
  }
  void TearDown() override { http::set_api_client(nullptr); }

  void add(const std::string& id, const std::optional<std::string>& convex_id, const std::optional<std::string>& title,
           int64_t published = 1, bool deleted = false) {
    std::map<std::string, db::SqlValue> columns{{"convex_keys_published", published}};
    if (convex_id) columns["convex_session_id"] = *convex_id;
    if (title) columns["title"] = *title;
    if (deleted) columns["deleted_at"] = std::string("2024-02-02T00:00:00+00:00");
    fx.add_session(id, columns);
  }

  std::string probe(Args args = {}) {
    args.convex_url = cloud.url();
    std::ostringstream out;
    CaptureStderr err;
    run_probe_keys(*fx.db, args, out);
    return out.str();
  }
};

TEST_F(ProbeKeysTest, OneBlockPerSessionForEachKindOfAnswer) {
  add("s-ok", "c-ok", "Fix \"quotes\" \\ here");
  add("s-stale", "c-stale", std::nullopt, 0, true);
  add("s-err", "c-err", "e");
  add("s-odd", "c-odd", "o");
  add("s-local", std::nullopt, "never in the cloud");
  cloud.answer_with([](const FakeConvex::Call& call) -> HttpReply {
    const std::string sid = call.args.value("sessionId", "");
    const bool has_any = call.path == "sessionKeys:hasAnyWrappedKey";
    if (sid == "c-ok") {
      if (has_any) return FakeConvex::success(true);
      return FakeConvex::success(Json::array({Json{{"deviceId", "d1"}}, Json{{"keyEpoch", 0}}, Json{{"deviceId", "d2"}}, "x"}));
    }
    if (sid == "c-stale") {
      if (has_any) return FakeConvex::function_error("ArgumentValidationError: Value does not match validator.");
      return FakeConvex::success(Json::array());
    }
    if (sid == "c-err") {
      if (has_any) return FakeConvex::function_error("boom");
      return FakeConvex::success({{"deviceId", "d1"}});
    }
    if (has_any) return FakeConvex::success("yes");
    return FakeConvex::json({{"code", "Forbidden"}, {"message", "no"}}, 403);
  });

  EXPECT_EQ(probe(),
            "this device_id: device-1\n\n"
            "inspecting 4 session(s)\n"
            "s-ok pub_flag=1 deleted=false convex=c-ok title=\"Fix \\\"quotes\\\" \\\\ here\"\n"
            "  hasAnyWrap=true\n"
            "  devicesWithWrap=[\"d1\", \"d2\"]\n\n"
            "s-stale pub_flag=0 deleted=true convex=c-stale title=\"\"\n"
            "  hasAnyWrap=STALE-SESSION\n"
            "  devicesWithWrap=[]\n\n"
            "s-err pub_flag=1 deleted=false convex=c-err title=\"e\"\n"
            "  hasAnyWrap=ERR:boom\n"
            "  devicesWithWrap=(no array)\n\n"
            "s-odd pub_flag=1 deleted=false convex=c-odd title=\"o\"\n"
            "  hasAnyWrap=UNEXPECTED:Value(\"yes\")\n"
            "  devicesWithWrap=ERR:HTTP 403 Forbidden: no\n\n");

  auto calls = cloud.calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1].path, "sessionKeys:listWrappedKeysForEpoch");
  EXPECT_EQ(calls[1].args["keyEpoch"], 0.0);
  EXPECT_TRUE(calls[1].args["keyEpoch"].is_number_float());
  EXPECT_EQ(calls[1].args["_auth"]["userId"], "user_9");

  // One named session, here one without a cloud id: no block.
  Args one;
  one.session = "s-local";
  EXPECT_EQ(probe(one), "this device_id: device-1\n\ninspecting 0 session(s)\n");
}

TEST_F(ProbeKeysTest, AtMostFiftySessionsAndColumnsThatDoNotReadEndIt) {
  for (int i = 0; i < 60; ++i) add("s" + std::to_string(100 + i), "c" + std::to_string(i), "t");
  cloud.answer_with([](const FakeConvex::Call&) { return FakeConvex::success(false); });
  const std::string out = probe();
  EXPECT_NE(out.find("inspecting 50 session(s)\n"), std::string::npos);
  size_t blocks = 0;
  for (size_t at = out.find("  hasAnyWrap=false\n"); at != std::string::npos; at = out.find("  hasAnyWrap=", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 50u);
  EXPECT_EQ(cloud.calls().size(), 100u);

  fx.db->execute("UPDATE sessions SET convex_keys_published = NULL WHERE id = 's100'");
  EXPECT_THROW(probe(), std::exception);
}

TEST_F(ProbeKeysTest, TheToolRunsItWithoutTouchingTheStateFile) {
  add("s1", "c1", "t");
  cloud.answer_with([](const FakeConvex::Call&) { return FakeConvex::success(true); });
  const auto state_path = fx.home / ".migration-state.json";
  {
    std::ofstream(state_path) << "not even JSON";
  }
  const auto stamp = std::filesystem::last_write_time(state_path);
  ToolOptions options;
  options.args = {"probe-keys", "--allow-running-app", "--convex-url=" + cloud.url()};
  vornelith::testing::ScopedEnv env;
  env.set("VORNELITH_DATA_DIR", fx.data_dir.string());
  env.set("VORNELITH_HOME", fx.home.string());
  std::ostringstream out, err;
  {
    CaptureStderr diagnostics;
    EXPECT_EQ(run_tool(options, out, err), 0) << err.str();
  }
  EXPECT_NE(out.str().find("subcommand:  probe-keys\nmode:        LIVE\n\nthis device_id: device-1\n\ninspecting 1 session(s)\n"),
            std::string::npos)
      << out.str();
  std::ifstream in(state_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not even JSON");
  EXPECT_EQ(std::filesystem::last_write_time(state_path), stamp);

  // Without device data the command ends with the context's error.
  fx.db->execute("DELETE FROM app_settings WHERE key = 'device_id'");
  std::ostringstream out2, err2;
  EXPECT_EQ(run_tool(options, out2, err2), 1);
  EXPECT_EQ(err2.str(), "Error: \"missing device_id in local DB\"\n");
}

}  // namespace
}  // namespace vornelith::migrate
