#pragma once
// What the web remote needs of the settings: the values of the settings document's `web_remote`
// section, with its defaults.

#include <cstdint>
#include <string>

namespace vornelith::web_remote {

struct WebRemoteSettings {
  bool enabled = false;
  uint16_t port = 9800;
  std::string username;
  std::string password;
};

}  // namespace vornelith::web_remote
