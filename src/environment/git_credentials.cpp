#include "environment/git_credentials.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vornelith::environment {

namespace {

std::shared_ptr<spdlog::logger> git_log() {
  static auto l = log::get("vornelith::environment::git");
  return l;
}

int refuse(const char* message) {
  git_error_set_str(GIT_ERROR_CALLBACK, message);
  return GIT_EAUTH;
}

}  // namespace

CredentialsCallback::CredentialsCallback(std::optional<GitRemoteAuth> auth, std::filesystem::path repo_dir,
                                         git_cli::Options git_options)
    : auth_(std::move(auth)), repo_dir_(std::move(repo_dir)), git_options_(std::move(git_options)) {}

void CredentialsCallback::attach(git_remote_callbacks& callbacks) {
  callbacks.credentials = &CredentialsCallback::trampoline;
  callbacks.payload = this;
}

int CredentialsCallback::trampoline(git_credential** out, const char* url, const char* username_from_url,
                                    unsigned int allowed_types, void* payload) {
  try {
    return static_cast<CredentialsCallback*>(payload)->acquire(out, url, username_from_url, allowed_types);
  } catch (const std::exception& e) {
    git_error_set_str(GIT_ERROR_CALLBACK, e.what());
    return GIT_EUSER;
  }
}

int CredentialsCallback::acquire(git_credential** out, const char* url_c, const char* username_from_url,
                                 unsigned int allowed) {
  if (attempted_) return refuse("authentication failed");
  attempted_ = true;
  std::string url = url_c ? url_c : "";
  std::optional<std::string> url_user;
  if (username_from_url && *username_from_url) url_user = username_from_url;

  const bool userpass = allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT;
  if (userpass && auth_ && token_applies_to(url, *auth_)) {
    std::string user;
    if (url.find(kBitbucketHost) != std::string::npos) user = token_user_name(url, auth_->bitbucket_oauth);
    else user = url_user.value_or("x-access-token");
    git_log()->debug("git credentials: url={}, user='{}', token_len={}", redact_url(url), user, auth_->token.size());
    return git_credential_userpass_plaintext_new(out, user.c_str(), auth_->token.c_str());
  }
  if (auth_ && userpass)
    git_log()->debug("git credentials: token not offered to {} (not https on {})", redact_url(url), auth_->host);
  if (allowed & GIT_CREDENTIAL_SSH_KEY)
    return git_credential_ssh_key_from_agent(out, url_user ? url_user->c_str() : "git");
  if (userpass) {
    std::filesystem::path dir = repo_dir_.empty() ? std::filesystem::current_path() : repo_dir_;
    if (auto found = git_cli::credential_fill(dir, url, url_user, git_options_))
      return git_credential_userpass_plaintext_new(out, found->username.c_str(), found->password.c_str());
  }
  if (allowed & GIT_CREDENTIAL_DEFAULT) return git_credential_default_new(out);
  return refuse("No supported credential type");
}

}  // namespace vornelith::environment
