// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/excavator_tools.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/ids.hpp"
#include "common/log.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "events/excavator_events.hpp"
#include "events/events.hpp"
#include "issues/tool_params.hpp"
#include "library_sources/cache.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::inspection_tools {

namespace {

auto logger() {
  static auto l = log::get("vornelith::mcp::tools");
  return l;
}

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

void emit_bug_found(const state::AppState& app, const std::string& session_id, const ExcavatorBug& bug) {
  events::emit_event(*app.events, events::kExcavatorBugFound,
                     events::ExcavatorBugFoundPayload{session_id, bug.id, bug.title, bug.description, bug.file,
                                                      bug.start_line, bug.end_line, bug.severity, bug.confidence,
                                                      bug.agent_pty_key, bug.timestamp});
}

boost::asio::awaitable<JsonRpcResponse> handle_excavator_list(std::optional<Json> arguments, std::optional<Json> id,
                                                              state::AppState app) {
  auto read = read_params<DirectoryParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  const std::string& directory = std::get<DirectoryParams>(read).directory;
  auto match = session_context::resolve_session_by_directory(app, directory);
  if (!match) co_return session_context::no_session_error(std::move(id), directory);
  auto hunt = excavator_store(app)->get_session(match->session_id);
  if (!hunt) co_return text_answer(std::move(id), R"({"active": false, "bugs": [], "known_issues": []})");
  Json bugs = Json::array();
  for (const auto& bug : hunt->bugs) {
    Json b = Json::object();
    b["id"] = bug.id;
    b["title"] = bug.title;
    b["file"] = bug.file;
    b["start_line"] = bug.start_line;
    b["end_line"] = optional_json(bug.end_line);
    b["severity"] = bug.severity;
    bugs.push_back(std::move(b));
  }
  Json known = Json::array();
  for (const auto& issue : hunt->known_issues) {
    Json k = Json::object();
    k["title"] = issue.title;
    k["url"] = optional_json(issue.url);
    known.push_back(std::move(k));
  }
  Json out = Json::object();
  out["active"] = hunt->active;
  out["bugs"] = std::move(bugs);
  out["known_issues"] = std::move(known);
  co_return text_answer(std::move(id), codec::dump(out));
}

boost::asio::awaitable<JsonRpcResponse> handle_excavator_add(std::optional<Json> arguments, std::optional<Json> id,
                                                             state::AppState app) {
  if (!arguments) co_return invalid_params(std::move(id), std::string(kMissingParameters));
  // Negative, fractional or too large numbers do not decode; confidence is capped at 100 below.
  issues::ExcavatorAddParams params;
  std::optional<std::string> invalid;
  try {
    params = issues::decode_excavator_add_params(*arguments);
  } catch (const issues::InvalidToolParams& e) {
    invalid = e.what();
  }
  if (invalid) co_return invalid_params(std::move(id), std::move(*invalid));
  auto match = session_context::resolve_session_by_directory(app, params.directory);
  if (!match) co_return session_context::no_session_error(std::move(id), params.directory);
  ExcavatorBug bug;
  bug.id = new_uuid_v4();
  bug.title = std::move(params.title);
  bug.description = std::move(params.description);
  bug.file = std::move(params.file);
  bug.start_line = params.start_line;
  bug.end_line = params.end_line;
  bug.severity = std::move(params.severity);
  bug.confidence = std::min<uint8_t>(params.confidence, 100);
  bug.timestamp = now_ms();
  auto [accepted, count] = excavator_store(app)->add_bug(match->session_id, bug);
  if (!accepted) co_return internal_error(std::move(id), "No active excavator session found for this directory");
  emit_bug_found(app, match->session_id, bug);
  logger()->info("Excavator: bug added for session {} — {} (total: {})", match->session_id, bug.title, count);
  co_return text_answer(std::move(id), fmt::format("Bug reported successfully. ID: {}. Total bugs found: {}.", bug.id, count));
}

std::string library_project_root(const state::AppState& app, const std::string& directory) {
  auto project_id = session_context::resolve_project_by_directory(app, directory);
  if (!project_id) return directory;
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return directory;
    return db::get_project(*app.database_slot->database, *project_id).path;
  } catch (const std::exception&) {
    return directory;
  }
}

boost::asio::awaitable<JsonRpcResponse> handle_get_library_source(std::optional<Json> arguments,
                                                                  std::optional<Json> id, state::AppState app) {
  auto read = read_params<GetLibrarySourceParams>(arguments, id, kMissingParameters);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) co_return std::move(*refusal);
  GetLibrarySourceParams params = std::move(std::get<GetLibrarySourceParams>(read));
  if (!app.data_dir) co_return internal_error(std::move(id), "Data directory not initialized");
  auto blocking = run_directory_blocking(app, params.directory, id, [app, params, id]() -> JsonRpcResponse {
    auto manager = library_source_manager(app);
    if (!manager) return internal_error(id, "Data directory not initialized");
    const std::string root = library_project_root(app, params.directory);
    // Whose calls these are, for the cache's shares: the session the directory belongs to (a
    // sandboxed agent's calls are held to its own) and its project, else the root they name.
    library_sources::Requester requester;
    if (auto match = session_context::resolve_session_by_directory(app, params.directory)) {
      requester.session = match->session_id;
      requester.project = match->project_id;
    } else {
      requester.project = session_context::resolve_project_by_directory(app, params.directory).value_or(root);
    }
    library_sources::LibrarySource source;
    try {
      source = manager->get_library_source(params.library, params.version, root, requester);
    } catch (const std::exception& e) {
      return failed_answer(id, std::string("Failed to fetch library source: ") + e.what());
    }
    Json out = Json::object();
    out["path"] = source.path.string();
    out["library"] = params.library;
    out["version"] = params.version;
    // What the path holds: a tag of the version, or the default branch when the repository has none.
    out["ref"] = source.record.ref;
    out["ref_kind"] = source.record.ref_kind;
    // Where it came from: the registry that named the repository and the address cloned, and
    // whether that registry is one the project's files name.
    const auto registry = library_sources::ecosystem_named(source.record.registry);
    out["registry"] = registry ? std::string(library_sources::registry_name(*registry)) : source.record.registry;
    out["address"] = source.record.address;
    Json theirs = Json::array();
    for (const auto e : source.project_registries) theirs.push_back(std::string(library_sources::registry_name(e)));
    out["project_registries"] = std::move(theirs);
    if (auto note = library_sources::foreign_registry_note(source)) out["registry_note"] = std::move(*note);
    return text_answer(id, out.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  co_return co_await std::move(blocking);
}

}  // namespace vornelith::mcp::inspection_tools
