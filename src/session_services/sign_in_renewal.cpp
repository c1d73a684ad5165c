#include "session_services/sign_in_renewal.hpp"

#include <cctype>
#include <cstdlib>

#include "common/codec.hpp"
#include "http/client.hpp"

namespace vornelith::session_services::sign_in_renewal {

namespace {

// The request as the agent program sends it: Codex a JSON body naming why it renews (the program's
// renewal is made whatever the token's expiry, as Codex's "forced" one), OpenCode a form.
http::Request request_of(const sign_in::Renewal& renewal) {
  http::Request request;
  request.method = "POST";
  request.url = token_url();
  request.max_response_bytes = sign_in::kMostBytes;
  request.headers = {{"Accept", "application/json"}};
  if (renewal.grant == sign_in::Grant::codex) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = codec::Json{{"client_id", kOpenAiClientId},
                               {"grant_type", "refresh_token"},
                               {"refresh_reason", "forced"},
                               {"refresh_token", renewal.refresh_token}}
                       .dump();
  } else {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = "grant_type=refresh_token&refresh_token=" + http::percent_encode(renewal.refresh_token) +
                   "&client_id=" + http::percent_encode(kOpenAiClientId);
  }
  return request;
}

// The error an endpoint names in its refusal ({"error": "invalid_grant"} or {"error": {"code"}}),
// shown only when it is a short plain word: the answer is the endpoint's to write.
std::string error_named(const std::string& body) {
  const codec::Json j = codec::Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  const codec::Json& error = j["error"];
  std::string code;
  if (error.is_string()) code = error.get<std::string>();
  else if (error.is_object() && error.contains("code") && error["code"].is_string()) code = error["code"].get<std::string>();
  if (code.empty() || code.size() > 64) return "";
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return "";
  return " (" + code + ")";
}

}  // namespace

std::string token_url() {
  const char* test = std::getenv(kTokenUrlVariable);
  return test && *test ? test : kOpenAiTokenUrl;
}

sign_in::Answer renew(const sign_in::Renewal& renewal) {
  // One try, within a bound: the caller may be a terminal's end; a renewal the endpoint did not
  // get is made again at the next look.
  http::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.read_timeout = std::chrono::seconds(10);
  config.total_timeout = std::chrono::seconds(15);
  config.max_redirects = 0;
  const http::Client client(config);
  const http::Request request = request_of(renewal);
  http::Response response;
  try {
    response = client.send(request);
  } catch (const http::HttpError& e) {
    throw Failure(std::string("the token endpoint was not reached: ") + e.what(), e.is_transient());
  }
  if (!response.ok()) {
    const bool transient = response.status >= 500 || response.status == 429 || response.status == 408;
    throw Failure("the token endpoint answered " + response.status_text() + error_named(response.body), transient);
  }
  auto answer = sign_in::read_answer(response.body);
  if (!answer) throw Failure("the token endpoint's answer holds no tokens", false);
  return *answer;
}

}  // namespace vornelith::session_services::sign_in_renewal
