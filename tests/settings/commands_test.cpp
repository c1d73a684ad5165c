// The settings and theme commands, called through the command table as the interface calls them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/settings.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "db/database.hpp"
#include "events/events.hpp"
#include "http/client.hpp"
#include "settings/config_file.hpp"
#include "settings/shared_settings.hpp"
#include "state/app_state.hpp"
#include "support/command_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "zip_archive.hpp"

namespace vornelith::commands {
namespace {

namespace stdfs = std::filesystem;

// Drives the settings, theme, identity and desktop-state commands by name with JSON arguments, and
// checks their answers together with their side effects: files on disk, database rows and
// announced events. Tests arrange the shared app_ state, run commands through call or error_of,
// and then empty the recorded events with drain. An event count therefore covers only what was
// announced since the previous drain, so the order of calls and drains matters. SetUp installs a
// secret vault keyed from the test's own home before any document holding a password is saved.
class SettingsCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(home_.home() / "secret.key"));
  }
};

TEST_F(SettingsCommandsTest, PortableConfigIsReplacedWholeAndAnnouncedOncePerSave) {
  Json current = call("get_portable_config");
  // A default document has 17 top-level keys because issue_preferences is left out while it is
  // empty.
  EXPECT_EQ(current.size(), 17u);
  EXPECT_EQ(current["appearance"]["theme_id"], "vornelith-dark");

  current["diagnostic_mode"] = true;
  current["web_remote"]["password"] = "pw";
  // This adds an eighteenth key at the end of the object. Key order counts when documents are
  // compared, so the expected value has to be put through the codec before it can match what the
  // command returns.
  current["issue_preferences"] = {{"p1", {{"selected_status_group", "Todo"}}}};
  EXPECT_EQ(call("update_portable_config", {{"config", current}}), nullptr);
  // Written back in the document's own key order: issue_preferences before sandbox.
  current = codec::encode(codec::decode<settings::AppConfig>(current));
  auto events = drain();
  // One event, although the document was read once and changed in three places: reading announces
  // nothing, and a save counts once however much it changes.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "settings:portable_config_updated");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(call("get_portable_config"), current);
  // Reading the file afresh shows that the save reached the disk, and not just the settings held
  // in memory.
  EXPECT_EQ(codec::encode(settings::load_config()), current) << "saved to config.yaml";

  // A failed save keeps the old document and announces nothing.
  stdfs::create_directories(paths::config_dir() / "config.yaml.tmp" / "occupied");
  // The directory made above sits on the temp file's path, so opening that path for writing fails.
  // It holds an entry, so a plain remove cannot clear it out of the way either. The change goes
  // into a copy, which leaves current as the document that must survive.
  Json next = current;
  next["telemetry_enabled"] = false;
  EXPECT_EQ(error_of("update_portable_config", {{"config", next}}).rfind(
                "Configuration error: Failed to write config temp file: ", 0),
            0u);
  EXPECT_EQ(call("get_portable_config"), current);
  EXPECT_TRUE(drain().empty());

  // A document that does not read is refused before anything happens.
  next["telemetry_enabled"] = "false";
  // The temp path is still blocked here, so an attempted save would give the write error again.
  // Getting the argument error instead shows that decoding comes first: the string "false" is not
  // taken for a boolean.
  EXPECT_EQ(error_of("update_portable_config", {{"config", next}}).rfind("other: invalid args `config`: ", 0), 0u);
  EXPECT_EQ(call("get_portable_config"), current);
  EXPECT_TRUE(drain().empty());
}

// A settings file holding a number JSON cannot carry is refused at start-up, naming the key; the
// document the interface then gets reads back, and saving it keeps the refused file aside.
TEST_F(SettingsCommandsTest, NumbersJsonCannotCarryNeverBlockSaving) {
  const stdfs::path file = paths::config_dir() / "config.yaml";
  stdfs::create_directories(file.parent_path());
  // Three ways to a number that is not finite: NaN, a decimal too large for a double, and negative
  // infinity.
  for (const std::string value : {".nan", "1e999", "-.inf"}) {
    SCOPED_TRACE(value);
    // Clears what the previous round saved and kept aside, so that the count of kept files below
    // belongs to this value alone.
    for (const auto& entry : stdfs::directory_iterator(file.parent_path())) stdfs::remove_all(entry.path());
    const std::string text = "appearance:\n  agent_font:\n    line_height: " + value + "\n";
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the load starts.
    std::ofstream(file) << text;
    try {
      // Loading has to throw. Falling through to the next line records a failure, but the rest of
      // the round still runs.
      settings::load_settings(*app_.settings);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_NE(e.display().find("appearance.agent_font.line_height: invalid value: "), std::string::npos)
          << e.display();
    }
    // Although the load was refused, the settings still hold a usable document, which must survive
    // being fetched, edited and saved.
    Json doc = call("get_portable_config");
    doc["diagnostic_mode"] = true;
    EXPECT_EQ(call("update_portable_config", {{"config", doc}}), nullptr);
    EXPECT_EQ(call("get_portable_config"), doc);
    // 1.5 is the default line height, so nothing of the refused number reached the newly saved
    // file.
    EXPECT_EQ(settings::load_config().appearance.agent_font.line_height, 1.5);
    std::vector<std::string> kept;
    for (const auto& entry : stdfs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().rfind("config.yaml.bad-", 0) == 0) kept.push_back(fs::read_file(entry.path()));
    // Exactly one file was kept aside, and it holds the refused text unchanged, so the user's own
    // settings can still be recovered by hand.
    EXPECT_EQ(kept, std::vector<std::string>{text});
  }
}

// Unlike the portable document, these settings are single key and value pairs in the app_settings
// table, so both commands fail until a database is open.
TEST_F(SettingsCommandsTest, RuntimeSettingsNeedTheDatabaseAndAnnounceEachWrite) {
  EXPECT_EQ(error_of("get_app_setting", {{"key", "k"}}), "Internal error: Database not initialized");
  EXPECT_EQ(error_of("set_app_setting", {{"key", "k"}, {"value", "v"}}), "Internal error: Database not initialized");
  EXPECT_TRUE(drain().empty());

  auto db = open_database();
  // A key that was never written reads as null, while a stored empty string reads back as "".
  // Callers can tell the two apart.
  EXPECT_EQ(call("get_app_setting", {{"key", "never.written"}}), nullptr);
  EXPECT_EQ(call("set_app_setting", {{"key", "ui_zoom"}, {"value", ""}}), nullptr);
  EXPECT_EQ(call("get_app_setting", {{"key", "ui_zoom"}}), "");
  call("set_app_setting", {{"key", "ui_zoom"}, {"value", "1.25"}});
  EXPECT_EQ(call("get_app_setting", {{"key", "ui_zoom"}}), "1.25");
  EXPECT_EQ(call("get_app_setting", {{"key", "UI_ZOOM"}}), nullptr) << "keys are compared exactly";
  auto events = drain();
  // Two successful writes give two events, even though both went to the same key. The reads, and
  // the calls made before the database was open, add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "settings:app_setting_changed");
  EXPECT_EQ(events[0].payload_json, R"({"key":"ui_zoom","value":""})");
  EXPECT_EQ(events[1].payload_json, R"({"key":"ui_zoom","value":"1.25"})");

  // A write that fails reports the database's error and announces nothing.
  db.execute("DROP TABLE app_settings");
  // Only the prefix is compared, since the remainder is the database's own wording.
  EXPECT_EQ(error_of("set_app_setting", {{"key", "k"}, {"value", "v"}}).rfind("Database error: ", 0), 0u);
  EXPECT_TRUE(drain().empty());
}

// Stands in for the desktop windows and records the factors it accepts. A missing window returns
// false and a refusing one throws, which the command reports as different errors. The missing
// window is tested first, so has_main = false wins even when refuse is set.
struct FakeWindows : state::DesktopWindows {
  bool has_main = true;
  bool refuse = false;
  std::vector<double> applied;
  bool set_zoom(std::string_view label, double factor) override {
    if (label != "main" || !has_main) return false;
    if (refuse) throw std::runtime_error("web view gone");
    applied.push_back(factor);
    return true;
  }
};

TEST_F(SettingsCommandsTest, ZoomIsClampedAndNeedsTheMainWindow) {
  struct Case {
    double requested, applied;
  };
  // Finite requests are held between 0.75 and 3.0, both ends included: 0.5 becomes 0.75 and 5
  // becomes 3.0. Infinity is not clamped to the upper end; like NaN, it falls back to 1.0.
  const Case cases[] = {{0.5, 0.75}, {5, 3.0}, {1.25, 1.25}, {0.75, 0.75}, {3.0, 3.0}, {-2, 0.75},
                        {std::numeric_limits<double>::infinity(), 1.0}, {std::nan(""), 1.0}};
  for (const auto& c : cases) EXPECT_EQ(ui_zoom_factor(c.requested), c.applied) << c.requested;

  EXPECT_EQ(error_of("set_ui_zoom", {{"zoom", 1.0}}), "Internal error: Main window not available");
  auto windows = std::make_shared<FakeWindows>();
  app_.windows->windows = windows;
  EXPECT_EQ(call("set_ui_zoom", {{"zoom", 0.5}}), 0.75);
  EXPECT_EQ(call("set_ui_zoom", {{"zoom", 5}}), 3.0);
  // The window received the clamped factors, the same ones the command returned, and not the
  // requested 0.5 and 5.
  EXPECT_EQ(windows->applied, (std::vector<double>{0.75, 3.0}));
  windows->refuse = true;
  EXPECT_EQ(error_of("set_ui_zoom", {{"zoom", 1.0}}), "Internal error: Failed to set UI zoom: web view gone");
  // refuse is still true, so this also shows that a missing window is reported ahead of a refusal.
  windows->has_main = false;
  EXPECT_EQ(error_of("set_ui_zoom", {{"zoom", 1.0}}), "Internal error: Main window not available");
}

TEST_F(SettingsCommandsTest, DesktopStateCommands) {
  EXPECT_EQ(call("get_network_status"), true);
  app_.online->store(false);
  EXPECT_EQ(call("get_network_status"), false);

  app_.pending_auth_ticket->ticket = "ticket-1";
  EXPECT_EQ(call("take_pending_auth_ticket"), "ticket-1");
  // Taking the ticket also removes it, so a second call finds nothing and answers null.
  EXPECT_EQ(call("take_pending_auth_ticket"), nullptr);

  // There is no store file yet; resetting must succeed then as well as when there is one to
  // delete.
  EXPECT_EQ(call("reset_clerk_store"), nullptr);
  stdfs::create_directories(paths::data_dir());
  std::ofstream(paths::data_dir() / "clerk-store") << "{}";
  EXPECT_EQ(call("reset_clerk_store"), nullptr);
  EXPECT_FALSE(stdfs::exists(paths::data_dir() / "clerk-store"));

  // Saving the portable document is limited to the desktop, while reading it, in the list below,
  // is not.
  for (const char* name : {"update_portable_config", "set_ui_zoom", "take_pending_auth_ticket", "reset_clerk_store"})
    EXPECT_TRUE(command_table().find(name)->desktop_only) << name;
  for (const char* name : {"get_app_setting", "set_app_setting", "get_portable_config", "get_network_status",
                           "search_registry_themes", "get_extension_detail", "fetch_extension_readme",
                           "install_theme_extension", "uninstall_theme_extension", "load_theme_json"})
    EXPECT_FALSE(command_table().find(name)->desktop_only) << name;
}

// The entry lies under extension/, whereas the install call names the theme as
// ./themes/night.json: theme paths are relative to that folder inside the package.
std::string one_theme_zip() {
  return testing::make_zip({{"extension/themes/night.json", R"({"name": "Night", "colors": {"a": "#000"}})"}});
}

TEST_F(SettingsCommandsTest, TheSignedInUserIsKeptTrimmedAndClearedByEitherBlank) {
  // Points the app's data directory at the temporary one, where the identity file is then
  // expected.
  app_.data_dir = tmp_.path();
  const auto file = tmp_.path() / "analytics_identity.json";
  // Returns a copy made under the shared lock, so the checks never read the identity while it is
  // being changed.
  auto identity = [&] {
    std::shared_lock lock(app_.current_user_identity->mutex);
    return app_.current_user_identity->identity;
  };
  EXPECT_EQ(call("set_current_user_identity", {{"user_id", "  user-7 \n"}, {"display_name", " Ada "}}), nullptr);
  ASSERT_TRUE(identity());
  EXPECT_EQ(identity()->user_id, "user-7");
  EXPECT_EQ(identity()->display_name, "Ada");
  // The file carries the user id alone; the display name stays in memory.
  EXPECT_EQ(fs::read_file(file), R"({"user_id":"user-7"})");

  // A blank name clears the identity and the reports' identity file, as a blank id does.
  for (auto [id, name] : {std::pair{"user-7", " "}, std::pair{" ", "Ada"}}) {
    // Sets a full identity again in each round, so that there is something to clear and the blank
    // value alone accounts for its loss.
    call("set_current_user_identity", {{"user_id", "user-7"}, {"display_name", "Ada"}});
    EXPECT_EQ(call("set_current_user_identity", {{"user_id", id}, {"display_name", name}}), nullptr);
    EXPECT_FALSE(identity()) << id << "/" << name;
    EXPECT_FALSE(stdfs::exists(file));
  }
}

TEST_F(SettingsCommandsTest, ThemeCommandsInstallLoadAndUninstallAndAnnounceChanges) {
  const std::string package = one_theme_zip();
  // The handler refers to package, which must therefore outlive the server; declaring it first
  // ensures that. Search is matched by prefix because the query string follows the path.
  testing::LoopbackHttpServer registry([&](const testing::HttpExchange& ex) {
    if (ex.target == "/night.vsix") return testing::HttpReply{200, {}, package};
    if (ex.target.rfind("/api/-/search", 0) == 0)
      return testing::HttpReply{200, {}, R"({"extensions": [{"name": "night", "namespace": "pub",
          "files": {"download": "https://r/night.vsix"}}]})"};
    return testing::HttpReply{404, {}, ""};
  });
  http::ClientConfig config;
  // The test server speaks plain HTTP, so the client has to be told to accept that for loopback
  // addresses.
  config.allow_plain_http_to_loopback = true;
  http::set_api_client(std::make_shared<http::Client>(config));

  Json hits = call("search_registry_themes", {{"query", "night"}, {"registry_url", registry.url("/")}});
  ASSERT_EQ(hits.size(), 1u);
  // The id joins the registry's namespace and name: pub and night give pub.night.
  EXPECT_EQ(hits[0]["extension_id"], "pub.night");

  Json themes = Json::array({{{"label", "Night"}, {"theme_type", "dark"}, {"path", "./themes/night.json"}}});
  Json installed = call("install_theme_extension", {{"download_url", registry.url("/night.vsix")},
                                                    {"extension_id", "pub.night"},
                                                    {"themes", themes}});
  ASSERT_EQ(installed.size(), 1u);
  // A theme's id is the extension id, a slash and the theme's label. load_theme_json takes this
  // same id below.
  EXPECT_EQ(installed[0]["id"], "pub.night/Night");
  auto events = drain();
  // The search that ran earlier announced nothing; the single event comes from the install.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "themes:changed");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_EQ(call("load_theme_json", {{"theme_id", "pub.night/Night"}})["colors"]["a"], "#000");

  // A failed install announces nothing.
  EXPECT_EQ(error_of("install_theme_extension", {{"download_url", registry.url("/missing.vsix")},
                                                  {"extension_id", "pub.night"},
                                                  {"themes", themes}}),
            "Internal error: VSIX download returned HTTP 404 Not Found");
  EXPECT_TRUE(drain().empty());

  EXPECT_EQ(call("uninstall_theme_extension", {{"extension_id", "pub.night"}}), nullptr);
  EXPECT_EQ(call("uninstall_theme_extension", {{"extension_id", "pub.night"}}), nullptr);
  EXPECT_EQ(drain().size(), 2u) << "uninstalling what is not installed still announces";
  EXPECT_FALSE(stdfs::exists(settings::themes_dir() / "pub.night"));
  // The client was set outside the fixture, so it is cleared here to keep it from later tests.
  http::set_api_client(nullptr);
}

}  // namespace
}  // namespace vornelith::commands
