#pragma once
// The CI checks of the commit a session is about (its pull request's head, else its HEAD), and the
// build log of one check, through the project's forge client.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "forge/types.hpp"
#include "mcp/tool_contract.hpp"

namespace vornelith::mcp::check_tools {

struct ListChecksParams {
  std::string directory;
  std::optional<std::string> name;  // one check whose build log is wanted
  static constexpr std::string_view kRecordName = "ListChecksParams";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("directory", &ListChecksParams::directory),
                           field("name", &ListChecksParams::name));
  }
};

// The Markdown listing: a header with the label and the commit's first 8 characters, the count
// and its non-zero summary, then one paragraph per check.
std::string format_checks(const std::string& label, const std::string& commit, const std::vector<forge::CheckStatus>& checks);

boost::asio::awaitable<JsonRpcResponse> handle_list_checks(std::optional<Json> arguments, std::optional<Json> id,
                                                           state::AppState app);

}  // namespace vornelith::mcp::check_tools
