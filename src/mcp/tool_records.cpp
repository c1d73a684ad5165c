// The codecs of the tools' argument records: compiled here once (their headers declare them with
// VORNELITH_CODEC_EXTERN) instead of in each tool's unit beside its coroutines.

#include "mcp/issue_tools.hpp"
#include "mcp/pr_review_tools.hpp"
#include "mcp/tool_contract.hpp"

VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::DirectoryParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::ListIssuesParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::AddIssueCommentParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::GetIssueDetailsParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::UpdateIssueParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::DeleteIssueAttachmentParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::issue_tools::WikiParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::pr_review_tools::CreatePrCommentParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::pr_review_tools::EditPrCommentParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::mcp::pr_review_tools::ReplyToThreadParams);
