#pragma once
// The request layer of the sign-in client: every Frontend API request passes here. It marks the
// request native, adds the development-browser token and the held authorization header, sends it
// with the program's HTTP client, and keeps the `Authorization` header a response of the service's
// own origin returns.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "http/client.hpp"
#include "quillon/clerk_state.hpp"

namespace vornelith::quillon {

class ClerkHttpClient {
 public:
  ClerkHttpClient(std::shared_ptr<SharedState> state, const ClerkFapiConfiguration& config);

  http::Request process_request(http::Request request);
  void process_response(const http::Response& response);
  // process_request, send (once, no retry), then process_response for any answer that arrived.
  // Throws http::HttpError on a transport failure.
  http::Response execute(http::Request request);
  void set_dev_browser_token_id(std::string token);

 private:
  std::shared_ptr<SharedState> state_;
  std::string base_url_;
  std::string user_agent_;
  bool is_native_;
  mutable std::shared_mutex token_mutex_;
  std::optional<std::string> dev_browser_token_id_;
};

// application/x-www-form-urlencoded: unreserved bytes stay, space is "+", the rest %XX.
std::string form_encode(std::string_view text);

}  // namespace vornelith::quillon
