#pragma once
// Narrow stand-ins, with their final names and shapes, for the forge clients that the session
// lifecycle services call. Until that area lands there is no forge to reach, so resolving one
// fails; the services treat that as they treat any forge that cannot be reached. Callers take the
// resolver as a parameter, so tests hand in their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "state/app_state.hpp"

namespace vornelith::session::stand_ins {

namespace forge {

// What the lifecycle services read of a pull request.
struct PullRequestInfo {
  int64_t number = 0;
  std::string url;
  std::string title;
  std::string state;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
};

// A pull request's detail: what a pull-request session is made from and linked by.
struct PullRequestDetail {
  std::string title;
  std::string head_branch;
  std::string url;
  std::string state;
  std::string base_branch;
};

class ForgeClient {
 public:
  virtual ~ForgeClient() = default;
  // Throws Error.
  virtual PullRequestInfo get_pull_request(int64_t number) = 0;
  // Throws Error.
  virtual PullRequestDetail get_pull_request_detail(int64_t number) {
    auto pr = get_pull_request(number);
    return {pr.title, pr.head_branch, pr.url, pr.state, pr.base_branch};
  }
};

using ForgeClientResolver =
    std::function<std::shared_ptr<ForgeClient>(state::AppState&, const std::string& project_id)>;

// The project's forge client; throws Error when none can be built (always, until the forge
// clients land).
inline std::shared_ptr<ForgeClient> resolve_forge_client(state::AppState&, const std::string& project_id) {
  throw Error::invalid_operation(fmt::format("No forge account is connected for project {}.", project_id));
}

}  // namespace forge

}  // namespace vornelith::session::stand_ins
