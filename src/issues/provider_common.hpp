#pragma once
// What the GitHub, GitLab and Jira clients share: requests with their headers.

#include <string>
#include <utility>

#include "http/client.hpp"

namespace vornelith::issues::detail {

inline http::Request make_request(std::string method, std::string url, http::Headers headers) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

}  // namespace vornelith::issues::detail
