#pragma once
// Attachments of a GitLab account's projects go to the project's own uploads on the account's
// host, not to a storage provider.

#include <string>
#include <string_view>
#include <tuple>

#include "common/codec.hpp"
#include "db/account_tokens.hpp"

namespace vornelith::storage {

// What the interface inserts for an uploaded attachment.
struct UploadResult {
  std::string markdown;
  std::string url;
  std::string file_name;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("markdown", &UploadResult::markdown), field("url", &UploadResult::url),
                           field("file_name", &UploadResult::file_name));
  }
};

// GitLab's answer to an upload: `markdown` and `url` are read, nothing else.
struct GitLabUpload {
  std::string markdown;
  std::string url;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("markdown", &GitLabUpload::markdown), field("url", &GitLabUpload::url));
  }
};
// Throws forge "Failed to parse GitLab upload response: ..." for anything else.
GitLabUpload parse_gitlab_upload(std::string_view body);

// POSTs the file to "/api/v4/projects/{owner/repo as one segment}/uploads" on the account's host
// with the account's current token (bearer for an OAuth account, else PRIVATE-TOKEN), which goes
// nowhere but the account's host. Every failure is a forge Error with the user's text, except
// GitLab's refusal of the token (401, 403): provider_auth "GitLab authentication failed. Your
// token may have expired.", for the caller to report the account. The token appears in none.
UploadResult upload_gitlab(const db::ForgeTokenRow& account, std::string_view owner, std::string_view repo,
                           std::string_view file_name, std::string_view bytes);

}  // namespace vornelith::storage
