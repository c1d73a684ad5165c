#include "convex_client/connection.hpp"

#include <utility>

#include "common/error.hpp"
#include "convex_client/wire.hpp"
#include "http/client.hpp"

#ifndef VORNELITH_CONVEX_URL
#error "VORNELITH_CONVEX_URL is set by the build (CMake cache variable)"
#endif

namespace vornelith::convex_client {

namespace {

// "https://" and a host, nothing the HTTP client would refuse later.
bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string_view default_deployment_url() { return VORNELITH_CONVEX_URL; }

HttpConvexClient::HttpConvexClient(std::string deployment_url, std::shared_ptr<const http::Client> http)
    : base_(std::move(deployment_url)), http_(std::move(http)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

FunctionResult HttpConvexClient::mutation(std::string_view path, const ConvexArgs& args) {
  return call("mutation", path, args);
}

FunctionResult HttpConvexClient::query(std::string_view path, const ConvexArgs& args) {
  return call("query", path, args);
}

void HttpConvexClient::reach() {
  http::Request request;
  request.url = base_ + "/version";
  try {
    http_->send(request);
  } catch (const http::HttpError& e) {
    throw ConvexClientError(error_chain(e));
  }
}

FunctionResult HttpConvexClient::call(std::string_view kind, std::string_view path, const ConvexArgs& args) {
  if (!wire::is_valid_function_path(path))
    throw ConvexClientError("invalid function path `" + std::string(path) + "`");
  http::Request request;
  request.method = "POST";
  request.url = base_ + "/api/" + std::string(kind);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = wire::call_body(path, args);
  http::Response response;
  try {
    response = http_->send(request);
  } catch (const http::HttpError& e) {
    throw ConvexClientError(error_chain(e));
  }
  return wire::decode_answer(response.status, response.body);
}

ConvexConnection::ConvexConnection(std::unique_ptr<ConvexClient> client, std::string deployment_url,
                                   std::string device_id)
    : client_(std::move(client)), deployment_url_(std::move(deployment_url)), device_id_(std::move(device_id)) {}
ConvexConnection::ConvexConnection(ConvexConnection&&) noexcept = default;
ConvexConnection& ConvexConnection::operator=(ConvexConnection&&) noexcept = default;
ConvexConnection::~ConvexConnection() = default;

ConvexConnection ConvexConnection::connect(std::string_view deployment_url, std::string_view device_id,
                                           std::shared_ptr<const http::Client> http) {
  if (!http) http = http::api_client();
  if (!is_https_url(deployment_url) && !http->is_test_loopback_url(deployment_url))
    throw ConvexError("not an https deployment address: " + std::string(deployment_url));
  return ConvexConnection(std::make_unique<HttpConvexClient>(std::string(deployment_url), std::move(http)),
                          std::string(deployment_url), std::string(device_id));
}

void ConvexConnection::reach() {
  try {
    client_->reach();
  } catch (const ConvexClientError& e) {
    throw ConvexError(e.what());
  }
}

void ConvexConnection::set_auth_payload(ConvexAuthPayload payload) { auth_ = std::move(payload); }

void ConvexConnection::clear_auth_payload() { auth_.reset(); }

ConvexArgs ConvexConnection::inject_auth(ConvexArgs args) const {
  if (auth_) args.insert_or_assign("_auth", auth_->to_convex_value());
  return args;
}

FunctionResult ConvexConnection::mutation(std::string_view path, ConvexArgs args) {
  ConvexArgs sent = inject_auth(std::move(args));
  try {
    return client_->mutation(path, sent);
  } catch (const ConvexClientError& e) {
    throw ConvexError(std::string("Convex mutation failed: ") + e.what());
  }
}

FunctionResult ConvexConnection::query(std::string_view path, ConvexArgs args) {
  ConvexArgs sent = inject_auth(std::move(args));
  try {
    return client_->query(path, sent);
  } catch (const ConvexClientError& e) {
    throw ConvexError(e.what());
  }
}

}  // namespace vornelith::convex_client
