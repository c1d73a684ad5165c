// The wiki tool's checks in their order, and the library source tool: the project root it hands
// on and the cache it answers from.

#include <gtest/gtest.h>

#include <fstream>

#include "library_sources/cache.hpp"
#include "mcp/excavator_tools.hpp"
#include "tool_fixture.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;

TEST_F(ToolsTest, WikiChecksInOrder) {
  EXPECT_EQ(answer("wiki", ""), "error -32602 Missing parameters");
  EXPECT_EQ(answer("wiki", in_worktree(R"("action":"read")")), "error -32602 Invalid parameters: missing field `query`");
  EXPECT_EQ(answer("wiki", in_dir("/elsewhere", R"("action":"read","query":"x")")),
            "error -32603 No project found for directory: /elsewhere");
  // The client is chosen before the action is looked at.
  for (const char* action : {"read", "Search"})
    EXPECT_EQ(answer("wiki", in_worktree(std::string(R"("action":")") + action + R"(","query":"x","source":"svn")")),
              "failed Invalid operation: Unknown wiki source: 'svn'. Use 'git', 'confluence', or 'taiga'.")
        << action;
}

TEST_F(ToolsTest, LibraryProjectRootIsTheOwningProjectsStoredPath) {
  // "_" and letter case match nothing but themselves.
  const std::string like_pattern = add_project(root / "w" / "my_p", "P1");
  const std::string other_case = add_project(root / "w" / "MYXP", "P2");
  (void)like_pattern;
  (void)other_case;
  const auto inside = (root / "w" / "myXp" / "a").string();
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, inside), inside);
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, (root / "w" / "my_p" / "src").string()),
            (root / "w" / "my_p").string());
  EXPECT_EQ(mcp::inspection_tools::library_project_root(app, worktree.string()), project_repo.string());
}

TEST_F(ToolsTest, LibrarySourceAnswersACacheHitWithoutARegistry) {
  library_sources::LibraryCache cache(*app.data_dir / "library-sources");
  const auto checkout = cache.get_path("left-pad", "1.3.0");
  std::filesystem::create_directories(checkout);
  std::ofstream(checkout / "index.js") << "module.exports = 1;\n";
  Json expected = Json::object();
  expected["path"] = checkout.string();
  expected["library"] = "left-pad";
  expected["version"] = "1.3.0";
  // An unknown directory serves as its own root.
  EXPECT_EQ(answer("get_library_source", in_dir("/elsewhere", R"("library":"left-pad","version":"1.3.0")")),
            expected.dump());
  EXPECT_EQ(answer("get_library_source", in_worktree(R"("library":"left-pad")")),
            "error -32602 Invalid parameters: missing field `version`");
}

}  // namespace
}  // namespace vornelith::testing
