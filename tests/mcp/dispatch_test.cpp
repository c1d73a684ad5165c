// The dispatch contract: exact names, ids echoed whatever their type, the two argument styles.

#include <gtest/gtest.h>

#include "mcp/tools.hpp"
#include "tool_call.hpp"

namespace vornelith::testing {
namespace {

using mcp::Json;

TEST(Dispatch, OnlyExactNamesSelectATool) {
  state::AppState app;
  for (const char* name : {"Push", " push", "push ", "", "PUSH", "create_snapshot\n", "tools/call"}) {
    // Whatever the arguments hold, an unknown name never looks at them.
    EXPECT_EQ(call_text(app, name, args(R"({"directory":5,"x":[1]})")),
              mcp::to_json_text(mcp::JsonRpcResponse::error_response(Json(1), -32602, std::string("Unknown tool: ") + name)))
        << '"' << name << '"';
  }
  // Every routed name has its handler.
  for (const char* name : {"push", "pull", "reply_to_pr_thread", "list_checks", "create_issue", "update_issue",
                           "get_issue_details", "delete_issue_attachment", "wiki", "get_library_source"}) {
    auto handler = mcp::find_tool(name);
    ASSERT_TRUE(handler) << name;
    EXPECT_NE(*handler, nullptr) << name;
  }
}

TEST(Dispatch, IdsComeBackAsSent) {
  state::AppState app;
  for (const char* id : {R"("abc")", "0", "-5", "1.5", R"({"b":1,"a":[2]})", "[3]", "null"}) {
    auto response = call_tool(app, "nope", std::nullopt, Json::parse(id));
    ASSERT_TRUE(response.id) << id;
    EXPECT_EQ(response.id->dump(), id);
  }
  auto without = call_tool(app, "nope", std::nullopt, std::nullopt);
  EXPECT_FALSE(without.id);
  EXPECT_EQ(mcp::to_json_text(without), R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown tool: nope"}})");
}

TEST(Dispatch, RecordAndMemberStyleArguments) {
  auto read = [](const std::string& text) -> std::string {
    auto r = mcp::read_params<mcp::DirectoryParams>(args(text), Json(1), mcp::kMissingDirectoryParameter);
    if (auto* p = std::get_if<mcp::DirectoryParams>(&r)) return "ok " + p->directory;
    return std::get<mcp::JsonRpcResponse>(r).error->message;
  };
  EXPECT_EQ(read(""), "Missing directory parameter");
  EXPECT_EQ(read("null"), "Invalid parameters: invalid type: null, expected struct DirectoryParams");
  EXPECT_EQ(read(R"("/w")"), "Invalid parameters: invalid type: string \"/w\", expected struct DirectoryParams");
  EXPECT_EQ(read("{}"), "Invalid parameters: missing field `directory`");
  EXPECT_EQ(read(R"({"directory":5})"), "Invalid parameters: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read(R"({"directory":"/w","title":"extra"})"), "ok /w");

  EXPECT_EQ(mcp::text_member(args(R"({"directory":"/w"})"), "directory"), "/w");
  for (const char* text : {"", "null", "[]", R"({"directory":null})", R"({"directory":5})", R"({"dir":"/w"})"})
    EXPECT_EQ(mcp::text_member(args(text), "directory"), std::nullopt) << text;
}

}  // namespace
}  // namespace vornelith::testing
