#include "domain/forge_accounts.hpp"

namespace vornelith::domain::forge_accounts {

bool is_oauth_account(const db::ForgeTokenRow& account) {
  if (!account.refresh_token) return false;
  return account.refresh_token->find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

std::string ensure_fresh_oauth_token(state::AppState& /*app*/, const db::ForgeTokenRow& account) {
  return account.token;
}

environment::GitRemoteAuth git_remote_auth(const db::ForgeTokenRow& account, std::string token) {
  environment::GitRemoteAuth auth;
  auth.token = std::move(token);
  auth.bitbucket_oauth = account.forge_type == "bitbucket" && is_oauth_account(account);
  auth.host = account.hostname;
  return auth;
}

std::optional<db::ForgeTokenRow> read_account(state::AppState& app, const std::string& token_id) {
  return db::get_forge_token(app.database(), token_id);
}

}  // namespace vornelith::domain::forge_accounts
