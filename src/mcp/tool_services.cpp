#include "mcp/tool_services.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "accounts/forge_clients.hpp"
#include "common/error.hpp"
#include "library_sources/cache.hpp"

namespace vornelith::mcp {

std::shared_ptr<ToolServices> tool_services(const state::AppState& app) {
  std::lock_guard lock(app.tool_services->mutex);
  if (!app.tool_services->services) app.tool_services->services = std::make_shared<ToolServices>();
  return app.tool_services->services;
}

std::shared_ptr<library_sources::LibrarySourceManager> library_source_manager(const state::AppState& app) {
  auto services = tool_services(app);
  std::lock_guard lock(services->library_mutex);
  if (!services->library_sources && app.data_dir) {
    library_sources::LibrarySourceManager::Options options;
    options.cache_root = *app.data_dir / "library-sources";
    if (const char* admitted = std::getenv(library_sources::kAdmittedAddressVariable); admitted && *admitted)
      options.admitted_addresses = {admitted};
    // The test settings of the cache's bounds: a number of bytes each, else the default.
    for (auto [name, value] : {std::pair{library_sources::kCacheLimitVariable, &options.cache_limit},
                               std::pair{library_sources::kCloneBoundVariable, &options.clone_bound},
                               std::pair{library_sources::kFreeFloorVariable, &options.free_floor}})
      if (const char* text = std::getenv(name); text && *text) {
        uint64_t bytes = 0;
        const char* end = text + std::strlen(text);
        if (auto [at, ec] = std::from_chars(text, end, bytes); ec == std::errc() && at == end) *value = bytes;
      }
    services->library_sources = std::make_shared<library_sources::LibrarySourceManager>(options);
  }
  return services->library_sources;
}

std::shared_ptr<ExcavatorStore> excavator_store(const state::AppState& app) { return tool_services(app)->excavator; }

ResolvedIssueTracker resolve_issue_tracker(state::AppState& app, const std::string& project_id) {
  auto resolver = tool_services(app)->issue_tracker;
  if (!resolver) return issue_tracker::resolve_issue_tracker(app, project_id);
  return resolver(app, project_id);
}

std::shared_ptr<forge::ForgeClient> resolve_forge_client(state::AppState& app, const std::string& project_id) {
  auto resolver = tool_services(app)->forge;
  if (!resolver) return accounts::git_provider::resolve_forge_client(app, project_id);
  return resolver(app, project_id);
}

}  // namespace vornelith::mcp
