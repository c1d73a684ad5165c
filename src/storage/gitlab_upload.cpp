#include "storage/gitlab_upload.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "forge/frame.hpp"
#include "http/client.hpp"
#include "issues/endpoints.hpp"
#include "issues/transport.hpp"

namespace vornelith::storage {

namespace {

bool is_oauth(const db::ForgeTokenRow& account) {
  if (!account.refresh_token) return false;
  return account.refresh_token->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

}  // namespace

GitLabUpload parse_gitlab_upload(std::string_view body) {
  try {
    return codec::from_json_text<GitLabUpload>(body);
  } catch (const std::exception& e) {
    throw Error::forge(fmt::format("Failed to parse GitLab upload response: {}", e.what()));
  }
}

UploadResult upload_gitlab(const db::ForgeTokenRow& account, std::string_view owner, std::string_view repo,
                           std::string_view file_name, std::string_view bytes) {
  const std::string project = forge::segment(std::string(owner) + "/" + std::string(repo), "project path");
  http::Request request;
  request.method = "POST";
  request.url = issues::https_base(account.hostname, "/api/v4/projects/" + project + "/uploads");
  request.token_scope = issues::provider_token_scope("gitlab", account.hostname);
  if (is_oauth(account)) request.headers.emplace_back("Authorization", "Bearer " + account.token);
  else request.headers.emplace_back("PRIVATE-TOKEN", account.token);
  issues::MultipartForm form;
  form.add_file("file", file_name, "application/octet-stream", bytes);
  form.apply(request);

  http::Response response;
  try {
    response = http::api_client()->send(request);
  } catch (const http::HttpError& e) {
    if (e.kind() == http::HttpError::Kind::Timeout)
      throw Error::forge("Upload timed out. Check your network connection and try again.");
    if (e.kind() == http::HttpError::Kind::Connect)
      throw Error::forge("Could not connect to GitLab. Check your network connection.");
    throw Error::forge("GitLab upload failed: " + error_chain(e));
  }
  if (response.status == 401 || response.status == 403)
    throw Error::provider_auth("GitLab authentication failed. Your token may have expired.");
  if (response.status == 413) throw Error::forge("File is too large for this GitLab instance.");
  if (!response.ok())
    throw Error::forge(fmt::format("GitLab upload failed ({}): {}", response.status_text(), response.body));
  GitLabUpload answer = parse_gitlab_upload(response.body);
  const size_t start = answer.url.find_first_not_of('/');
  const std::string path = start == std::string::npos ? std::string() : answer.url.substr(start);
  return UploadResult{std::move(answer.markdown),
                      fmt::format("https://{}/{}/{}/{}", account.hostname, owner, repo, path),
                      std::string(file_name)};
}

}  // namespace vornelith::storage
