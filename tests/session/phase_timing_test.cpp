// An operation timing sent with only the state in hand goes out through the session manager's
// application handle, and nowhere before there is one.

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "environment/tool_manager_env.hpp"
#include "events/events.hpp"
#include "events/phase_timer.hpp"
#include "session/phase_timing.hpp"
#include "session/session_manager.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::session {
namespace {

// Sends an operation timing three times through one application state and looks at the event
// channel after each: with no session manager, with a manager that has no application handle, and
// with both. The subscription is taken before the first send, so a timing let out too early would
// be seen by the check that follows it.
TEST(PhaseTimingForState, DroppedUntilTheSessionManagerHasAHandle) {
  testing::TempDir tmp;
  state::AppState app;
  auto rx = app.events->channel().subscribe();
  emit_for_state(events::PhaseTimer("session_create"), app, "s1");
  EXPECT_FALSE(rx->try_recv());

  auto manager = std::make_shared<SessionManager>(app.agent_pool, app.database_slot, app.version_manager_resolver,
                                                  app.processes, tmp.path());
  app.set_session_service(manager);
  emit_for_state(events::PhaseTimer("session_create"), app, "s1");
  EXPECT_FALSE(rx->try_recv());

  manager->set_app_handle(app.events);
  events::PhaseTimer timer("session_create", "branch");
  timer.mark("create");
  emit_for_state(std::move(timer), app, "s1", "codex");
  // The first item received must be the third timing. An earlier one held back and sent late would
  // lack the codex agent type and the branch kind.
  auto item = rx->try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "perf:operation_timing");
  auto payload = codec::Json::parse(item->payload_json);
  EXPECT_EQ(payload["sessionId"], "s1");
  EXPECT_EQ(payload["agentType"], "codex");
  EXPECT_EQ(payload["kind"], "branch");
  EXPECT_TRUE(payload["phases"].contains("create"));
}

}  // namespace
}  // namespace vornelith::session
