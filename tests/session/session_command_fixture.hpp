#pragma once
// A session with a store worktree (see WorkspaceSessionTest), driven through the command table:
// a call with the session's id filled in, and a failure as "code: message".

#include <string>

#include "../workspace/workspace_fixture.hpp"
#include "commands/command_table.hpp"
#include "common/error.hpp"

namespace vornelith::testing {

class SessionCommandTest : public WorkspaceSessionTest {
 protected:
  // `id` empty: the fixture's session.
  codec::Json call(const std::string& name, codec::Json args, const std::string& id = "") {
    args["session_id"] = id.empty() ? session_id : id;
    return commands::command_table().call(app, name, args);
  }
  template <class F>
  std::string failure_of(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.code_name()) + ": " + e.message();
    }
    return "ok";
  }
  std::string fails(const std::string& name, const codec::Json& args, const std::string& id = "") {
    return failure_of([&] { call(name, args, id); });
  }
};

}  // namespace vornelith::testing
