/*
 * Sends command calls through the web remote's dispatcher and compares the JSON answer or error
 * text with a table. A fixture registers small handlers, one for each kind of outcome, and a
 * helper folds result and error into one string so that a single column can describe both. The
 * rewriting of parameter keys is checked on its own first, then again through a handler that needs
 * the rewritten name. The last test changes a fixture field between calls to see what is taken out
 * of an answer on its way to the remote side.
 */
#include <gtest/gtest.h>

#include "commands/remote_dispatch.hpp"

namespace vornelith::commands {
namespace {

// A capital becomes an underscore and its lower-case letter, except at the start of the key, so
// "URLPath" gives "u_r_l_path" and "pr_Number" gives a double underscore. Nested objects and
// arrays keep their keys. Where a rewritten key meets one already in snake case, the latter's
// value stays: "b" in both such rows.
TEST(CamelToSnakeKeys, RewritesTopLevelKeysOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"projectId":"a","pattern":".env"})", R"({"project_id":"a","pattern":".env"})"},
      {R"({"URLPath":1,"pr_Number":2,"ProjectId":3,"ID":4,"HTTPServer":5,"step2Name":6,"userID":7})",
       R"({"u_r_l_path":1,"pr__number":2,"project_id":3,"i_d":4,"h_t_t_p_server":5,"step2_name":6,"user_i_d":7})"},
      {R"({"request":{"projectId":"x"}})", R"({"request":{"projectId":"x"}})"},
      {R"({"projectId":"a","project_id":"b"})", R"({"project_id":"b"})"},
      {R"({"baseBranch":"a","other":1,"base_branch":"b"})", R"({"base_branch":"b","other":1})"},
      {"\"text\"", "\"text\""},
      {"[1,{\"aB\":1}]", "[1,{\"aB\":1}]"},
      {"null", "null"},
      {R"({"Ébc X":1})", R"({"Ébc _x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The expected text is parsed and dumped too, so both sides are written by the same
    // serializer.
    EXPECT_EQ(camel_to_snake_keys(Json::parse(c.in)).dump(), Json::parse(c.out).dump());
  }
}

class RemoteDispatchTest : public ::testing::Test {
 protected:
  RemoteDispatchTest() {
    // The name list ties JSON members to the handler's arguments after the state, in order.
    table.add("echo", [](state::AppState&, Json project_id) { return Json{{"project_id", project_id}}; },
              {"project_id"});
    table.add("nothing", [](state::AppState&) { return Json(nullptr); });
    table.add("needs", [](state::AppState&, std::string state, uint16_t port) { return state + std::to_string(port); },
              {"state", "port"});
    table.add("fails", [](state::AppState&) -> Json { throw Error::config("bad"); });
    table.add("throws", [](state::AppState&) -> Json { throw std::runtime_error("boom"); });
    table.add("texts", [](state::AppState&) -> Json { throw CommandTextError("No editor found"); });
    // This handler and the next would answer 1 if they ran, so an error for them shows that the
    // dispatcher refused the call itself.
    table.add("set_ui_zoom", [](state::AppState&) { return Json(1); });
    table.add("install_update", [](state::AppState&) { return Json(1); });
    table.add("window_thing", [](state::AppState&) { return Json(1); }, Reach::DesktopOnly);
    // Reads the field at call time, so a test can assign it after the table is built.
    table.add("get_portable_config", [this](state::AppState&) { return portable; });
  }
  std::string call(const std::string& name, const Json& params) {
    auto out = remote_dispatch(table, app, name, params);
    // A text result is dumped with its quotes, as in "s80", so it cannot be mistaken for an error.
    if (auto* s = std::get_if<std::string>(&out)) return "error: " + *s;
    return std::get<Json>(out).dump();
  }
  CommandTable table;
  state::AppState app;
  Json portable;
};

TEST_F(RemoteDispatchTest, OutcomesTable) {
  struct Case {
    const char* name;
    const char* params;
    const char* outcome;
  };
  // Null or array parameters act as if each member were missing, and a missing member reads as
  // null. Arguments are converted in order, so with both wrong only 'state' is reported.
  // "stop_web_remote" is not registered here yet is reported as unavailable, not unknown, so that
  // answer does not depend on the table.
  const Case cases[] = {
      {"echo", R"({"projectId":"p"})", R"({"project_id":"p"})"},
      {"nothing", "null", "null"},
      {"needs", R"({"state":"s","port":80})", R"("s80")"},
      {"needs", "null", "error: param 'state': invalid type: null, expected a string"},
      {"needs", "[1]", "error: param 'state': invalid type: null, expected a string"},
      {"needs", R"({"state":"s","port":"80"})", "error: param 'port': invalid type: string \"80\", expected u16"},
      {"needs", R"({"state":1,"port":"x"})", "error: param 'state': invalid type: integer `1`, expected a string"},
      {"fails", "{}", "error: Configuration error: bad"},
      {"texts", "{}", "error: No editor found"},
      {"throws", "{}", "error: Internal error: boom"},
      {"no_such", "{}", "error: Unknown command: no_such"},
      {"Echo", "{}", "error: Unknown command: Echo"},
      {" echo", "{}", "error: Unknown command:  echo"},
      {"install_update", "{}", "error: Unknown command: install_update"},
      {"set_ui_zoom", "null", "error: Not available in web remote mode"},
      {"stop_web_remote", "{}", "error: Not available in web remote mode"},
      {"window_thing", "{}", "error: Not available in web remote mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.params);
    EXPECT_EQ(call(c.name, Json::parse(c.params)), c.outcome);
  }
}

TEST_F(RemoteDispatchTest, PortableConfigLeavesWithoutItsWebRemoteMember) {
  // The whole member goes, whatever it holds: the user name and port are the web remote's own too.
  portable = Json::parse(
      R"({"appearance":{},"web_remote":{"enabled":true,"port":9800,"username":"u","password":"p"},"conflicts":{}})");
  EXPECT_EQ(call("get_portable_config", Json::object()), R"({"appearance":{},"conflicts":{}})");
  // Only the top-level member is removed, even when it is not an object; one of the same name
  // further down stays.
  portable = Json::parse(R"({"web_remote":"odd","a":{"web_remote":1}})");
  EXPECT_EQ(call("get_portable_config", Json::object()), R"({"a":{"web_remote":1}})");
  portable = Json("not an object");
  EXPECT_EQ(call("get_portable_config", Json::object()), R"("not an object")");
}

}  // namespace
}  // namespace vornelith::commands
