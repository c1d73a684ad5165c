#pragma once
// The storage provider commands (S3-compatible buckets in the settings, the accounts' links to
// them), the attachment upload of pull-request and issue comments, and the command that opens the
// account-linking page.

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "storage/gitlab_upload.hpp"

namespace vornelith::commands {

enum class AttachmentContext { PullRequest, Issue };

// The upload of both commands: the content type checked first, then the project's account
// chooses GitLab's uploads or the account's storage provider.
storage::UploadResult upload_attachment(state::AppState& app, const std::string& project_id,
                                        const std::string& file_name, const std::string& content_type,
                                        std::string bytes, AttachmentContext context);
// "image/png" and the like from a file name's extension; "application/octet-stream" otherwise.
std::string content_type_for_path(const std::string& path);

void register_storage_commands(CommandTable& table);

}  // namespace vornelith::commands

namespace vornelith::codec {
template <>
inline constexpr std::array<std::pair<commands::AttachmentContext, std::string_view>, 2>
    kEnumNames<commands::AttachmentContext>{
        {{commands::AttachmentContext::PullRequest, "pull_request"}, {commands::AttachmentContext::Issue, "issue"}}};
}  // namespace vornelith::codec
