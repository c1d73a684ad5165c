// The per-project store synchronisation status: the update rule, its events and the rows.

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "events/events.hpp"
#include "projects/project_fetch_status.hpp"

namespace vornelith::projects::project_fetch_status {
namespace {

using codec::Json;

class ProjectFetchStatusTest : public ::testing::Test {
 protected:
  std::vector<Json> events() {
    std::vector<Json> out;
    while (auto item = rx->try_recv()) {
      EXPECT_EQ(item->name, "ruzorivuv:project_fetch_status");
      out.push_back(Json::parse(item->payload_json));
    }
    return out;
  }
  std::vector<ProjectFetchStatusDto> rows() { return project_fetch_status_rows(app.project_fetch_status->statuses); }
  state::AppState app;
  std::shared_ptr<events::Receiver> rx = app.events->channel().subscribe();
};

TEST_F(ProjectFetchStatusTest, OnlyChangesAreAnnouncedOncePerProject) {
  EXPECT_TRUE(rows().empty());
  // A first success: an entry without failure, no event.
  update_project_fetch_status(app, "/repo", {"p1", "p2"}, std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows(), (std::vector<ProjectFetchStatusDto>{{"p1", std::nullopt}, {"p2", std::nullopt}}));

  // A failure: one event per project at the path; the same text again: nothing.
  update_project_fetch_status(app, "/repo", {"p1", "p2"}, std::string("fetch failed"));
  EXPECT_EQ(events(), (std::vector<Json>{{{"projectId", "p1"}, {"error", "fetch failed"}},
                                         {{"projectId", "p2"}, {"error", "fetch failed"}}}));
  update_project_fetch_status(app, "/repo", {"p1", "p2"}, std::string("fetch failed"));
  EXPECT_TRUE(events().empty());

  // Another text is a change; so is the recovery, announced with a null error.
  update_project_fetch_status(app, "/repo", {"p1"}, std::string("push failed"));
  EXPECT_EQ(events(), (std::vector<Json>{{{"projectId", "p1"}, {"error", "push failed"}}}));
  update_project_fetch_status(app, "/repo", {"p1"}, std::nullopt);
  EXPECT_EQ(events(), (std::vector<Json>{{{"projectId", "p1"}, {"error", nullptr}}}));
  EXPECT_EQ(codec::encode(rows()), Json::parse(R"([{"project_id":"p1","error":null},
                                                   {"project_id":"p2","error":"fetch failed"}])"));
}

}  // namespace
}  // namespace vornelith::projects::project_fetch_status
