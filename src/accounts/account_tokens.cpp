#include "accounts/account_tokens.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "accounts/forge_accounts.hpp"
#include "accounts/forge_clients.hpp"
#include "db/database.hpp"
#include "environment/git_service.hpp"
#include "forge/detect.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"

namespace vornelith::accounts::account_tokens {

namespace {

auto logger() { return log::get("vornelith::domain::account_tokens"); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string mask_token(std::string_view token) {
  const size_t n = token.size();
  if (n <= 8) return std::string(n, '*');
  if (is_continuation(static_cast<unsigned char>(token[4])) ||
      is_continuation(static_cast<unsigned char>(token[n - 4])))
    return std::string(n, '*');
  std::string out(token.substr(0, 4));
  out.append(std::min<size_t>(n - 8, 8), '*');
  out.append(token.substr(n - 4));
  return out;
}

TaigaAuthTokens taiga_auth_exchange(std::string_view host, std::string_view username, std::string_view password) {
  // The password, like a token, goes to the account's host alone.
  issues::Transport transport({std::string(password)}, issues::provider_token_scope("taiga", host));
  http::Request request;
  request.method = "POST";
  request.url = issues::https_base(host, "/api/v1/auth");
  codec::Json body = codec::Json::object();
  body["type"] = "normal";
  body["username"] = codec::encode_text(std::string(username));
  body["password"] = codec::encode_text(std::string(password));
  issues::set_json_body(request, body);
  logger()->info("Taiga sign-in at {} (user name of {} bytes, password of {} bytes)", host, username.size(),
                 password.size());
  const http::Response response = transport.send(request, "Taiga auth");
  if (!response.ok())
    throw transport.forge_error(
        fmt::format("Taiga authentication failed ({}): {}", response.status_text(), response.body));
  codec::Json reply;
  try {
    reply = codec::from_json_text<codec::Json>(response.body);
  } catch (const std::exception& e) {
    throw transport.forge_error(std::string("Failed to parse Taiga auth response: ") + e.what());
  }
  TaigaAuthTokens tokens;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto auth = text_of("auth_token");
  if (!auth) throw Error::forge("Taiga auth response missing auth_token");
  tokens.auth_token = std::move(*auth);
  tokens.refresh = text_of("refresh");
  return tokens;
}

AccountTokenAuth resolve_account_token_auth(state::AppState& app, const db::Database& db, const std::string& token_id) {
  auto row = db::get_forge_token(db, token_id);
  if (!row) throw Error::forge("Account not found: " + token_id);
  AccountTokenAuth auth;
  auth.hostname = row->hostname;
  auth.forge_type = row->forge_type;
  auth.is_oauth = forge_accounts::is_oauth_account(*row);
  if (auth.is_oauth) {
    auth.token = forge_accounts::ensure_fresh_oauth_token(app, *row);
  } else {
    auth.token = row->token;
    auth.username = row->username;
  }
  return auth;
}

}  // namespace vornelith::accounts::account_tokens

namespace vornelith::accounts::git_provider {

std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path,
                                                            const state::DatabaseSlot* accounts) {
  try {
    const auto git = environment::GitService::open(path.string());
    auto url = accounts ? forge_origin_url(git, *accounts) : forge_origin_url(git, nullptr);
    if (!url) return std::nullopt;
    return forge::detect::detect_forge_from_url(*url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vornelith::accounts::git_provider
