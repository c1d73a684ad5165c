#include "forge/frame.hpp"

#include <fmt/format.h>

#include "forge/texts.hpp"
#include "issues/endpoints.hpp"

namespace vornelith::forge {

std::string segment(std::string_view value, std::string_view what) {
  if (value == "." || value == "..") throw Error::forge(fmt::format("Invalid {}: {}", what, value));
  return http::percent_encode(value);
}

Frame::Frame(std::string provider, std::vector<std::string> secrets, std::string_view account_host)
    : provider_(std::move(provider)),
      step_(provider_ + " API"),
      transport_(std::move(secrets), issues::provider_token_scope(provider_, account_host)) {}

http::Response Frame::send(const http::Request& request) const { return transport_.send(request, step_); }
http::Response Frame::send(const http::Request& request, std::string_view step) const {
  return transport_.send(request, step);
}

http::Response Frame::send_with_retry(const http::Request& request) const {
  try {
    return http::send_with_retry(*http::api_client(), transport_.scoped(request));
  } catch (const std::exception&) {
    throw forge_error(fmt::format("{} request failed: {}", step_, current_error_chain()));
  }
}

http::Response Frame::send_for_log(const http::Request& request) const {
  try {
    return http::api_client()->send(transport_.scoped(request));
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Body)
      throw forge_error(fmt::format("Failed to read log body: {}", current_error_chain()));
    throw forge_error(fmt::format("{} request failed: {}", step_, current_error_chain()));
  } catch (const std::exception&) {
    throw forge_error(fmt::format("{} request failed: {}", step_, current_error_chain()));
  }
}

std::vector<Outcome> Frame::send_together(const std::vector<http::Request>& requests) const {
  return send_together(requests, std::vector<std::string>(requests.size(), step_));
}

std::vector<Outcome> Frame::send_together(const std::vector<http::Request>& requests,
                                          const std::vector<std::string>& steps) const {
  std::vector<Outcome> out;
  out.reserve(requests.size());
  for (auto& o : transport_.send_group(requests, steps)) out.push_back({std::move(o.response), std::move(o.error)});
  return out;
}

Error Frame::api_error(const http::Response& response) const {
  const uint16_t status = response.status >= 0 && response.status <= 65535 ? static_cast<uint16_t>(response.status) : 0;
  Error e = provider_api_error(provider_, status, response.body);
  // A provider that echoes the credentials in its error body gets them masked.
  std::string text = scrub(e.message());
  return e.code() == Error::Code::ProviderAuth ? Error::provider_auth(std::move(text)) : Error::forge(std::move(text));
}

const std::string& Frame::expect_ok(const http::Response& response) const {
  if (response.ok()) return response.body;
  throw api_error(response);
}

const http::Response& Frame::response_of(const Outcome& outcome) const {
  if (outcome.error) throw *outcome.error;
  return *outcome.response;
}

Error Frame::parse_error(std::string_view what) const {
  return Error::forge(fmt::format("Failed to parse {}: error decoding response body", what));
}

Error Frame::refusal(const http::Response& response, std::string friendly) const {
  // An empty or unreadable refusal would otherwise be an error without a message.
  if (friendly.empty()) return Error::forge(api_error(response).message());
  return Error::forge(scrub(std::move(friendly)));
}

}  // namespace vornelith::forge
