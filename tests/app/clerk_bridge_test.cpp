// The windowed program's sign-in bridge as start-up makes it: its key from the settings, its
// store the protected file in the data directory, its events to the desktop windows only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/clerk_bridge.hpp"
#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/database.hpp"
#include "db/runtime_settings.hpp"
#include "events/events.hpp"
#include "product/builtin_config.hpp"
#include "quillon/bridge.hpp"
#include "quillon/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::app {
namespace {

// Keeps each desktop event in order of arrival. The mutex lets emit run on a thread other than the
// test's, so a test takes it too before reading seen.
struct Recorder : events::DesktopEmitter {
  std::mutex mutex;
  std::vector<std::pair<std::string, codec::Json>> seen;
  void emit(const std::string& name, const codec::Json& payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(name, payload);
  }
};

// Sets up the parts start-up provides, in the order they depend on each other. home is declared
// first, so it exists before the constructor body asks for the data directory.
class ClerkBridgeWiring : public ::testing::Test {
 protected:
  ClerkBridgeWiring() {
    app.data_dir = paths::data_dir();
    fs::create_private_dirs(*app.data_dir);
    // The default vault belongs to the whole process, not to app, so the destructor clears it;
    // otherwise a later test would go on using this one's.
    secrets::set_default_vault(std::make_shared<secrets::Vault>(*app.data_dir / secrets::kKeyFileName));
    auto db = db::Database::open(*app.data_dir / "vornelith.db");
    db.migrate();
    app.set_database(db);
    app.events->set_desktop(recorder);
    // Subscribed before a bridge exists, so an event wrongly sent to the shared channel would be
    // waiting in rx.
    rx = app.events->channel().subscribe();
  }
  ~ClerkBridgeWiring() override { secrets::set_default_vault(nullptr); }

  void set_key(const std::string& key) { db::set_setting(app.database(), kPublishableKeySetting, key); }
  // Builds a new bridge on each call. Two calls in one test therefore act like two runs: what the
  // second one knows has to come from app or from disk.
  std::shared_ptr<quillon::ClerkBridge> bridge() {
    return make_clerk_bridge(app, {std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
  }

  testing::HermeticHome home;
  state::AppState app;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<events::Receiver> rx;
  quillon::testing::FakeService fake;
};

TEST_F(ClerkBridgeWiring, LoadsWithTheSettingsKeyTellsOnlyTheWindowsAndKeepsAProtectedFile) {
  set_key(fake.key());
  auto reply = bridge()->run("initialize", codec::Json::object());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["publishableKey"], fake.key());
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].first, "plugin-clerk-auth-cb");
    EXPECT_EQ(recorder->seen[0].second["source"], quillon::kBridgeSenderMark);
  }
  EXPECT_FALSE(rx->try_recv());  // the web remote's channel never sees it

  const auto file = *app.data_dir / "clerk-store";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports, leaving the permissions: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string raw = fs::read_file(file);
  EXPECT_TRUE(secrets::Vault::is_protected(raw));
  EXPECT_EQ(raw.find("sess_1"), std::string::npos);
}

TEST_F(ClerkBridgeWiring, TheNextRunReadsTheHeaderBackUnlessTheStoreWasReset) {
  set_key(fake.key());
  bridge()->run("set_client_authorization_header", {{"header", "Bearer kept"}});
  EXPECT_EQ(bridge()->run("get_client_authorization_header", codec::Json::object()).value, "Bearer kept");
  // The reset goes through the command table, as a caller's would, and afterwards the header reads
  // as JSON null.
  commands::command_table().call(app, "reset_clerk_store", codec::Json::object());
  EXPECT_EQ(bridge()->run("get_client_authorization_header", codec::Json::object()).value, codec::Json(nullptr));
}

TEST_F(ClerkBridgeWiring, WithoutASettingTheBuiltInPlaceholderKeepsSignInOff) {
  // The null pass has to come first: it leaves the setting unwritten, while the second pass stores
  // a value that nothing here removes.
  for (const char* stored : std::initializer_list<const char*>{nullptr, ""}) {
    if (stored) set_key(stored);
    auto reply = bridge()->run("initialize", codec::Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Publishable key not valid.");
  }
  // The refusal comes before any traffic: the fake service has seen no request from either pass.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(ClerkBridgeKey, WithoutADatabaseTheBuiltInKeyAfterTheWait) {
  testing::HermeticHome home;
  // No database is ever attached, so the lookup gives up after its 10 ms and falls back to the
  // built-in key.
  state::AppState app;
  EXPECT_EQ(publishable_key(app, std::chrono::milliseconds(10)), product::kClerkPublishableKey);
}

}  // namespace
}  // namespace vornelith::app
