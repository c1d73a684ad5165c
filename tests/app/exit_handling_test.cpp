// Closing the main window, exit requests and the application menu, as plain decisions and over a
// real application state.

#include <gtest/gtest.h>

#include <tuple>

#include "app/exit_handling.hpp"
#include "events/events.hpp"
#include "settings/shared_settings.hpp"
#include "shell/tray.hpp"
#include "state/app_state.hpp"

namespace vornelith::app {
namespace {

// Runs all sixteen combinations of the four flags through both decisions: keep_in_tray folds the
// setting, the web remote and the tray into one answer, and decide_close then weighs it against
// the work in progress.
TEST(CloseRequest, EveryCombinationOfTraySettingRemoteAndWork) {
  using A = CloseAction;
  struct Row {
    bool close_to_tray, web_remote, tray, work;
    A expected;
  };
  const Row rows[] = {
      // Kept in the tray whenever a tray exists and the setting or the web remote asks for it,
      // work in progress or not.
      {true, false, true, false, A::Hide},   {true, false, true, true, A::Hide},
      {false, true, true, false, A::Hide},   {false, true, true, true, A::Hide},
      {true, true, true, false, A::Hide},    {true, true, true, true, A::Hide},
      // The setting without a tray counts for nothing.
      {true, false, false, true, A::Confirm}, {true, false, false, false, A::Close},
      {true, true, false, true, A::Confirm},  {true, true, false, false, A::Close},
      {false, true, false, true, A::Confirm}, {false, true, false, false, A::Close},
      // Neither asks: a tray only decides between exiting now and letting the window close.
      {false, false, true, true, A::Confirm}, {false, false, true, false, A::Exit},
      {false, false, false, true, A::Confirm}, {false, false, false, false, A::Close},
  };
  for (const auto& r : rows) {
    // The web remote comes before the setting here, the reverse of the row's order; both are bool,
    // so a swap would compile. For {true, false, true, true} keep is true and the window hides
    // despite the work. For {false, false, true, false} keep is false, and an idle program with a
    // tray exits.
    const bool keep = keep_in_tray(r.web_remote, r.close_to_tray, r.tray);
    EXPECT_EQ(decide_close(keep, r.tray, r.work), r.expected)
        << "close_to_tray=" << r.close_to_tray << " web_remote=" << r.web_remote << " tray=" << r.tray
        << " work=" << r.work;
  }
}

TEST(ExitRequest, RefusedWhileKeptInTrayUnlessTheTrayAskedToQuit) {
  // The first argument says that quitting was requested, the second that the program is kept in
  // the tray. Of the four pairs only "not requested, but kept" is refused.
  EXPECT_FALSE(exit_allowed(false, true));
  EXPECT_TRUE(exit_allowed(true, true));
  EXPECT_TRUE(exit_allowed(false, false));
  EXPECT_TRUE(exit_allowed(true, false));
}

TEST(ActiveSessionsDialog, ListsEachDescriptionOnItsOwnBulletLine) {
  EXPECT_EQ(active_sessions_message({"0a1b2c3d (working)", "9f8e7d6c (waiting for input)"}),
            "The following sessions have work in progress:\n"
            "\n"
            "  \u2022 0a1b2c3d (working)\n"
            "  \u2022 9f8e7d6c (waiting for input)\n"
            "\n"
            "Exit anyway? Their agents will be terminated.");
  EXPECT_EQ(kActiveSessionsTitle, "Active Sessions");
  EXPECT_EQ(kActiveSessionsExit, "Exit");
  EXPECT_EQ(kActiveSessionsCancel, "Cancel");
}

TEST(CloseRequest, WithoutTrayOrWorkTheWindowClosesAndNothingElseHappens) {
  state::AppState app;
  {
    // The block ends the lock before the handlers below run, as they read the same settings.
    std::unique_lock lock(app.settings->mutex);
    app.settings->config.appearance.close_to_tray = true;
  }
  // The shell's callbacks only count. The confirm callback drops the function it is given, so a
  // confirmation would never lead on to an exit.
  int hidden = 0, confirmed = 0, exits = 0;
  CloseShell shell{[&] { ++hidden; },
                   [&](const std::string&, const std::string&, std::function<void()>) { ++confirmed; },
                   [&] { ++exits; }};
  // The setting alone keeps nothing in a tray that does not exist.
  EXPECT_FALSE(handle_close_request(app, shell));
  // False means the request was not taken over: the window closes by itself, and none of the
  // callbacks ran.
  EXPECT_EQ(std::make_tuple(hidden, confirmed, exits), std::make_tuple(0, 0, 0));
  EXPECT_FALSE(keep_in_tray_now(app));
  EXPECT_TRUE(exit_allowed_now(app));
}

TEST(ExitRequest, KeptInTheTrayOnlyTheTraysQuitGoesThrough) {
  state::AppState app;
  {
    std::unique_lock lock(app.settings->mutex);
    app.settings->config.appearance.close_to_tray = true;
  }
  // A manager in place is what makes the tray count as existing; no window and no real icons are
  // needed for that.
  app.tray->manager = std::make_shared<shell::TrayManager>(nullptr, std::array<shell::RgbaImage, 3>{},
                                                           shell::TrayIconStyle::Color);
  EXPECT_TRUE(keep_in_tray_now(app));
  EXPECT_FALSE(exit_allowed_now(app));
  int hidden = 0, confirmed = 0, exits = 0;
  CloseShell shell{[&] { ++hidden; },
                   [&](const std::string&, const std::string&, std::function<void()>) { ++confirmed; },
                   [&] { ++exits; }};
  EXPECT_TRUE(handle_close_request(app, shell));
  // True means the request was handled, here by hiding the window once.
  EXPECT_EQ(std::make_tuple(hidden, confirmed, exits), std::make_tuple(1, 0, 0));
  // The flag overrides the tray: the program is still kept there by its setting, but the exit now
  // goes through.
  app.quit_requested->store(true);
  EXPECT_TRUE(exit_allowed_now(app));

  // Without the setting and without a web remote a tray alone keeps nothing: closing exits.
  app.quit_requested->store(false);
  {
    std::unique_lock lock(app.settings->mutex);
    app.settings->config.appearance.close_to_tray = false;
  }
  // The quit flag is off again, so the exit is allowed because nothing asks for the tray any more.
  EXPECT_TRUE(exit_allowed_now(app));
  EXPECT_TRUE(handle_close_request(app, shell));
  // The counters carry on from the first close: hidden is still 1 from then, and the new request
  // added one exit.
  EXPECT_EQ(std::make_tuple(hidden, confirmed, exits), std::make_tuple(1, 0, 1));
}

TEST(ApplicationMenu, EventItemsEmitTheirEventAndPageItemsOpenTheDocumentation) {
  state::AppState app;
  auto rx = app.events->channel().subscribe();
  std::vector<std::string> opened;
  // Records the address instead of opening a browser.
  auto open = [&](const std::string& url) { opened.push_back(url); };
  for (const char* id : {"about", "settings", "import-folder", "help-feedback", "open-recording", "clone-repository"}) {
    handle_menu_event(app, id, open);
  }
  std::vector<std::pair<std::string, std::string>> got;
  while (auto item = rx->try_recv()) got.emplace_back(item->name, item->payload_json);
  // Most events are "menu:" plus the item's id, but "help-feedback" sends "menu:feedback", so the
  // ids cannot simply be prefixed. Comparing whole lists also catches a wrong order or an extra
  // event.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"menu:about", "null"},          {"menu:settings", "null"},       {"menu:import-folder", "null"},
      {"menu:feedback", "null"},       {"menu:open-recording", "null"}, {"menu:clone-repository", "null"}};
  EXPECT_EQ(got, want);

  handle_menu_event(app, "help-getting-started", open);
  handle_menu_event(app, "help-docs", open);
  // The size is asserted first because the next lines index into opened. They check the path's
  // ending and leave the host open.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].starts_with("https://") && opened[0].ends_with("/docs/getting-started")) << opened[0];
  EXPECT_TRUE(opened[1].ends_with("/docs")) << opened[1];

  // The tray's own items and other spellings are not this handler's.
  for (const char* id : {"tray_show", "tray_quit", "Settings", "feedback", ""}) handle_menu_event(app, id, open);
  // The channel was drained above, so an item here could only come from the two page items or from
  // the ids in this last loop.
  EXPECT_FALSE(rx->try_recv().has_value());
  EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace vornelith::app
