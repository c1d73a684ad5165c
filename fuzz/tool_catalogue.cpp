// The curated tool-server list and the documentation of one server come from other people's
// repositories and pages: whatever the text, the list parser keeps only sections with entries and
// entries lifted from the text, detection gives unique labels of stdio launches, and a page's
// active elements are cut before it is read as Markdown.

#include <set>
#include <string>

#include "commands/awesome_mcp.hpp"
#include "commands/html_markdown.hpp"
#include "fuzz_support.hpp"

using namespace vornelith;
namespace am = commands::awesome_mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& category : am::parse_awesome_list(text)) {
    FUZZ_CHECK(!category.servers.empty(), "a section without entries: " + category.id);
    FUZZ_CHECK(!category.id.empty() || !category.name.empty(), "a section without id and name");
    for (const auto& entry : category.servers) {
      FUZZ_CHECK(text.find("[" + entry.name + "]") != std::string::npos, "an entry name not in the text: " + entry.name);
      FUZZ_CHECK(text.find("(" + entry.repo_url + ")") != std::string::npos, "an address not in the text: " + entry.repo_url);
    }
  }
  if (auto repo = am::parse_github_repo(text)) {
    FUZZ_CHECK(!repo->first.empty() && !repo->second.empty(), text);
  }
  std::set<std::string> labels;
  for (const auto& config : am::detect_install_configs(text)) {
    FUZZ_CHECK(labels.insert(config.label).second, "a repeated label: " + config.label);
    FUZZ_CHECK(config.transport == "stdio" && config.command && !config.url, "not a stdio launch: " + config.label);
  }
  const std::string cut = am::strip_active_html(text);
  FUZZ_CHECK(cut.size() <= text.size(), "cutting made the page longer");
  (void)commands::html_to_markdown(cut);
  (void)am::is_safe_url(text);
  return 0;
}
