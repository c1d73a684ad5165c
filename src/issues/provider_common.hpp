#pragma once
// Small pieces the GitHub, GitLab and Jira clients share: requests with their headers, and the
// operations whose tracker-specific work is carried out by the issue services rather than here.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"
#include "http/client.hpp"

namespace vornelith::issues::detail {

inline http::Request make_request(std::string method, std::string url, http::Headers headers) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

// An operation of the interface that this client does not carry out itself.
[[noreturn]] inline void not_available(std::string_view tracker, std::string_view operation) {
  throw Error::invalid_operation(fmt::format("{} {} is not available yet", tracker, operation));
}

}  // namespace vornelith::issues::detail
