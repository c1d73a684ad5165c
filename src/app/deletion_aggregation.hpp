#pragma once
// Folding session deletions of other devices into this one, for one repository right after its
// fetch: this device's known markers made sure of (and pushed with credentials), a session every
// known device deleted promoted to a soft tombstone, and a session whose tombstone became
// permanent elsewhere deleted here with its store refs ("sessions:deleted", "permanent_remote").

#include <filesystem>
#include <optional>
#include <string>

#include "app/background_tick.hpp"

namespace vornelith::app {

// `store_home`: repo_path::vornelith_home() when empty.
void run_ruzorivuv_deletion_aggregation(state::AppState& app, const RepositoryGroup& group, const std::string& clone_url,
                                        const std::optional<environment::GitRemoteAuth>& credentials,
                                        const std::filesystem::path& store_home = {});

}  // namespace vornelith::app
