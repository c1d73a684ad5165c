#pragma once
// Where the relay is, apart from the link: the managers' options name it without the link's
// networking headers.

#include <filesystem>
#include <optional>
#include <string>

namespace vornelith::sharing {

// Where the relay is: its URL (path "/ws") and, for a private certificate authority, its file.
struct RelayConfig {
  std::string url;
  std::optional<std::filesystem::path> ca_file;
};

}  // namespace vornelith::sharing
