#pragma once
// The excavator's two tools: the hunting agents of a session list what has been found so far and
// report bugs into the session's hunt; each stored bug reaches the interface at once as
// "excavator:bug_found".

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/excavator.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::inspection_tools {

// "excavator:bug_found" with the session id and the bug's keys at one level.
void emit_bug_found(const state::AppState& app, const std::string& session_id, const ExcavatorBug& bug);

struct GetLibrarySourceParams {
  std::string directory;
  std::string library;
  std::string version;
  static constexpr std::string_view kRecordName = "GetLibrarySourceParams";
  static constexpr auto fields() {
    using codec::field;
    using P = GetLibrarySourceParams;
    return codec::field_list(field("directory", &P::directory), field("library", &P::library),
                           field("version", &P::version));
  }
};

// The stored path of the project that owns the directory (the directory lookup's exact,
// case-sensitive rule); the directory as sent when there is none.
std::string library_project_root(const state::AppState& app, const std::string& directory);

// A checkout of a dependency's source at its version, cached under the data directory.
boost::asio::awaitable<JsonRpcResponse> handle_get_library_source(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app);

boost::asio::awaitable<JsonRpcResponse> handle_excavator_list(std::optional<Json> arguments, std::optional<Json> id,
                                                              state::AppState app);
boost::asio::awaitable<JsonRpcResponse> handle_excavator_add(std::optional<Json> arguments, std::optional<Json> id,
                                                             state::AppState app);

}  // namespace vornelith::mcp::inspection_tools
