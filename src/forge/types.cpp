#include "forge/types.hpp"

#include <stdexcept>

#include "common/utf8.hpp"

namespace vornelith::forge {

std::string_view forge_type_name(ForgeType type) { return codec::enum_name(type); }

std::string_view forge_type_label(ForgeType type) {
  switch (type) {
    case ForgeType::GitHub:
      return "GitHub";
    case ForgeType::GitLab:
      return "GitLab";
    case ForgeType::Bitbucket:
      return "Bitbucket";
  }
  return "GitHub";
}

ForgeType parse_forge_type(std::string_view text) {
  if (auto type = codec::enum_from_name<ForgeType>(utf8::to_lower(text))) return *type;
  throw std::invalid_argument("Unknown Git provider: " + std::string(text));
}

std::string_view pull_request_state_name(PullRequestState state) { return codec::enum_name(state); }

}  // namespace vornelith::forge
