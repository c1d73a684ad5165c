// The project file sync that follows a project's active sessions, and the window-layout records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "file_sync/file_sync.hpp"
#include "lifecycle_fixture.hpp"
#include "session/session_runtime.hpp"
#include "session/session_wm_layout.hpp"

namespace vornelith::testing {
namespace {

namespace runtime = session::session_runtime;
namespace layout = session::session_wm_layout;
using ::testing::HasSubstr;

size_t lines_with(const LogCapture& logs, const std::string& text) {
  size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST_F(LifecycleTest, FileSyncStopsWithTheLastActiveSession) {
  const auto project = add_project(make_repo("app"));
  add_row("a", project, "claude-code");
  add_row("b", project, "claude-code");
  app.file_sync = std::make_shared<file_sync::FileSyncManager>(app.database_slot, std::weak_ptr<vornelith::runtime::Runtime>{});
  app.file_sync->set_data_dir(app.data_dir);
  for (auto id : {"a", "b"}) {
    const auto worktree = *app.data_dir / "worktrees" / project / id;
    std::filesystem::create_directories(worktree);
    git_ok(worktree, {"init", "-q"});
  }
  session::SessionInfo a;
  a.id = "a";
  a.project_id = project;
  runtime::ensure_project_file_sync_watching_for_session(app, a);
  EXPECT_TRUE(app.file_sync->is_watching(project));

  const std::string stopped = "FileSyncManager: stopped watching project " + project;
  LogCapture logs;
  db.execute("UPDATE sessions_v2 SET status = 'closed' WHERE id = 'a'");
  runtime::stop_project_file_sync_if_no_active_sessions(app, project);
  EXPECT_TRUE(app.file_sync->is_watching(project));
  // A soft-deleted session does not keep the watcher either.
  db.execute("UPDATE sessions_v2 SET deleted_at = 'now' WHERE id = 'b'");
  runtime::stop_project_file_sync_if_no_active_sessions(app, project);
  EXPECT_FALSE(app.file_sync->is_watching(project));
  runtime::stop_project_file_sync_if_no_active_sessions(app, project);
  EXPECT_EQ(lines_with(logs, stopped), 1u);

  // A session whose project cannot be read starts nothing.
  session::SessionInfo stray = a;
  stray.project_id = "no-such-project";
  runtime::ensure_project_file_sync_watching_for_session(app, stray);
  EXPECT_FALSE(app.file_sync->is_watching("no-such-project"));
}

TEST_F(LifecycleTest, WindowLayoutSavesAllSixColumnsTogether) {
  const auto project = add_project(make_repo("app"));
  add_row("s", project, "claude-code");
  auto never = layout::load_wm_layout_state(db, "s");
  ASSERT_TRUE(never);
  EXPECT_EQ(codec::encode(*never).dump(),
            R"({"session_id":"s","wm_active_mode":null,"wm_tabs_state":null,"wm_htile_state":null,)"
            R"("wm_vtile_state":null,"wm_slide_state":null,"wm_split_state":null})");

  auto full = codec::from_json_text<layout::WMLayoutStateUpdate>(
      R"({"active_mode":"tabs","tabs_state":"t","htile_state":"h","vtile_state":"v","slide_state":"s",)"
      R"("split_state":"p","unknown":1})");
  layout::save_wm_layout_state(db, "s", full);
  EXPECT_EQ(layout::load_wm_layout_state(db, "s")->wm_split_state, "p");
  // `active_mode` alone stores null in the five others.
  auto only = codec::from_json_text<layout::WMLayoutStateUpdate>(R"({"active_mode":"split","tabs_state":null})");
  auto saved = layout::save_wm_layout_state(db, "s", only);
  EXPECT_EQ(saved, (layout::WMLayoutStateRow{"s", "split", {}, {}, {}, {}, {}}));
  EXPECT_EQ(*layout::load_wm_layout_state(db, "s"), saved);
  EXPECT_TRUE(db.query_value<std::string>("SELECT wm_state_updated_at FROM sessions_v2 WHERE id = 's'"));
  // An id without a row changes nothing; the row for the interface is the update's all the same.
  EXPECT_EQ(layout::save_wm_layout_state(db, "nobody", only).session_id, "nobody");
  EXPECT_FALSE(layout::load_wm_layout_state(db, "nobody"));

  auto message = [](const std::string& text) {
    try {
      codec::from_json_text<layout::WMLayoutStateUpdate>(text);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(decoded)");
  };
  EXPECT_THAT(message(R"({"tabs_state":"t"})"), HasSubstr("missing field `active_mode`"));
  EXPECT_THAT(message(R"({"active_mode":"a","active_mode":"b"})"), HasSubstr("duplicate field `active_mode`"));
  EXPECT_THAT(message(R"({"active_mode":3})"), HasSubstr("invalid type: integer `3`, expected a string"));
}

}  // namespace
}  // namespace vornelith::testing
