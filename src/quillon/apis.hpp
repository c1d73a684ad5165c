#pragma once
// The three Frontend API calls the client makes, how a response becomes a record or an error, and
// the call error with its display "error in <kind>: <cause>".

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillon/clerk_http_client.hpp"
#include "quillon/models/clerk_errors.hpp"
#include "quillon/models/client_client_wrapped_client.hpp"
#include "quillon/models/client_environment.hpp"

namespace vornelith::quillon {

struct DevBrowser {
  std::string id;
  std::string instance_id;
  std::string token;
  std::optional<std::string> client_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> home_origin;

  static constexpr std::string_view kRecordName = "DevBrowser";
  static constexpr bool kPositionalForm = true;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("id", &DevBrowser::id), field("instance_id", &DevBrowser::instance_id),
                           field("token", &DevBrowser::token),
                           field("client_id", &DevBrowser::client_id, codec::kSkipNone),
                           field("created_at", &DevBrowser::created_at), field("updated_at", &DevBrowser::updated_at),
                           field("home_origin", &DevBrowser::home_origin, codec::kSkipNone));
  }
};

namespace apis {

struct ContentType {
  enum class Kind { kJson, kText, kUnsupported };
  Kind kind = Kind::kUnsupported;
  std::string text;  // of Unsupported
  static ContentType from(std::string_view text);
};

// An error answer: status, the whole body, and what of it could be read (the service's error
// list, else any JSON value; nothing for a body that is not JSON).
struct ResponseContent {
  long status = 0;
  std::string content;
  std::optional<Json> entity;
  std::optional<ClerkErrors> errors;
};

class Error : public std::runtime_error {
 public:
  enum class Kind { kTransport, kJson, kResponse };
  Error(Kind kind, const std::string& cause, std::optional<ResponseContent> response = std::nullopt);
  Kind kind() const { return kind_; }
  const std::optional<ResponseContent>& response() const { return response_; }

 private:
  Kind kind_;
  std::optional<ResponseContent> response_;
};

// One call's configuration, made fresh for it; no credentials of its own.
struct Configuration {
  std::string base_path;
  std::optional<std::string> user_agent;
  std::shared_ptr<ClerkHttpClient> client;
};

// Each throws apis::Error.
DevBrowser create_dev_browser(const Configuration& config);
ClientEnvironment get_environment(const Configuration& config);
ClientClientWrappedClient get_client(const Configuration& config);

// The handling of an answer that arrived, apart from sending (the fuzz target's way in).
ClientEnvironment environment_from_response(const http::Response& response);
ClientClientWrappedClient client_from_response(const http::Response& response);
DevBrowser dev_browser_from_response(const http::Response& response);

}  // namespace apis
}  // namespace vornelith::quillon
