#include "support/token_endpoint.hpp"

#include <nlohmann/json.hpp>

namespace vornelith::testing {

namespace {

using Json = nlohmann::ordered_json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The request's fields, from a JSON body or a form.
std::map<std::string, std::string> fields_of(const HttpExchange& request) {
  std::map<std::string, std::string> out;
  const std::string type = request.header("Content-Type").value_or("");
  if (type.starts_with("application/json")) {
    const Json j = Json::parse(request.body, nullptr, false);
    if (j.is_object())
      for (const auto& [key, value] : j.items())
        if (value.is_string()) out[key] = value.get<std::string>();
    return out;
  }
  std::string_view rest = request.body;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
  }
  return out;
}

HttpReply json_reply(int status, const Json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace

TokenEndpoint::TokenEndpoint(const TestAuthority& authority, Kind kind, const std::vector<std::string>& names,
                             uint16_t port, const std::string& address)
    : kind_(kind), name_(names.front()) {
  server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& r) { return answer(r, true); },
                                                 authority.issue(names), port, LoopbackHttpServer::Serving::Concurrently,
                                                 address);
}

TokenEndpoint::~TokenEndpoint() { server_.reset(); }

std::string TokenEndpoint::url() const {
  return server_->url_for(name_, kind_ == Kind::openai ? "/oauth/token" : "/token");
}

void TokenEndpoint::grant(const std::string& refresh_token, const sign_ins::Account& account) {
  std::lock_guard lock(mutex_);
  live_[refresh_token] = account;
}

bool TokenEndpoint::live(const std::string& refresh_token) const {
  std::lock_guard lock(mutex_);
  return live_.count(refresh_token) > 0;
}

std::vector<TokenEndpoint::Renewal> TokenEndpoint::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

std::optional<Json> TokenEndpoint::renew(const std::string& refresh_token) {
  HttpExchange request;
  request.method = "POST";
  request.target = kind_ == Kind::openai ? "/oauth/token" : "/token";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Json{{"grant_type", "refresh_token"},
                      {"refresh_token", refresh_token},
                      {"client_id", kind_ == Kind::openai ? std::string(kOpenAiClientId) : std::string("gemini-cli")}}
                     .dump();
  const HttpReply reply = answer(request, false);
  if (reply.status != 200) return std::nullopt;
  return Json::parse(reply.body);
}

HttpReply TokenEndpoint::answer(const HttpExchange& request, bool sent) {
  const std::string path = kind_ == Kind::openai ? "/oauth/token" : "/token";
  if (request.method != "POST" || request.target != path) return {404, {}, ""};
  auto fields = fields_of(request);
  const bool client_known = kind_ == Kind::google ? !fields["client_id"].empty() : fields["client_id"] == kOpenAiClientId;
  if (fields["grant_type"] != "refresh_token" || !client_known)
    return json_reply(400, {{"error", "invalid_request"}});
  std::lock_guard lock(mutex_);
  auto it = live_.find(fields["refresh_token"]);
  if (it == live_.end()) {
    if (kind_ == Kind::google) return json_reply(400, {{"error", "invalid_grant"}});
    return json_reply(401, {{"error", {{"message", "Your refresh token has already been used"},
                                       {"type", "invalid_request_error"},
                                       {"code", "refresh_token_reused"}}}});
  }
  const sign_ins::Account account = it->second;
  const std::string n = std::to_string(++issued_);
  Renewal made{fields["refresh_token"], "", "", account.id, request.body, request.header("Content-Type").value_or(""), sent,
               std::chrono::steady_clock::now()};
  Json body;
  if (kind_ == Kind::openai) {
    // Good once: spent, and the next one issued for the same account.
    live_.erase(it);
    made.issued = "rt_renewed-" + n;
    live_[made.issued] = account;
    const Json auth{{"chatgpt_account_id", account.id}, {"chatgpt_plan_type", "plus"},
                    {"chatgpt_user_id", "user-" + account.id}};
    made.access_token = sign_ins::jwt({{"https://api.openai.com/auth", auth},
                                       {"https://api.openai.com/profile", {{"email", account.email}}},
                                       {"jti", "renewed-" + n}});
    body = {{"id_token", sign_ins::jwt({{"email", account.email}, {"https://api.openai.com/auth", auth}, {"exp", 1893456000}})},
            {"access_token", made.access_token},
            {"refresh_token", made.issued},
            {"expires_in", 864000},
            {"token_type", "Bearer"}};
  } else {
    made.access_token = "ya29.renewed-" + n;
    body = {{"access_token", made.access_token},
            {"expires_in", 3599},
            {"scope", "https://www.googleapis.com/auth/cloud-platform openid"},
            {"token_type", "Bearer"},
            {"id_token", sign_ins::jwt({{"sub", account.id}, {"email", account.email}})}};
  }
  renewals_.push_back(made);
  return json_reply(200, body);
}

}  // namespace vornelith::testing
