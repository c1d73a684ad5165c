// The wikis' answers as their clients read them (the first byte picks the answer): a Confluence
// search, GitLab's search and page, Taiga's list and page, and any bytes as Confluence storage
// format to convert to Markdown.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "wiki/confluence.hpp"
#include "wiki/git_wiki.hpp"
#include "wiki/rest_wikis.hpp"

using namespace vornelith;
using namespace vornelith::wiki;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const ConfluenceWiki confluence = ConfluenceWiki::create("site.test", "me", "t", "ENG");
  static const GitLabWiki gitlab("gitlab.test", "g", "app", "t", false);
  static const TaigaWiki taiga("taiga.test", "t", "1");
  try {
    switch (data[0] % 7) {
      case 0: (void)confluence_search_results(confluence, text); break;
      case 1:
        if (gitlab.search_results(text).size() > kMaxHits) __builtin_trap();
        break;
      case 2: (void)gitlab.page_in(text, "home"); break;
      case 3:
        if (taiga.search_results(text, "a").size() > kMaxHits) __builtin_trap();
        break;
      case 4: (void)taiga.page_in(text, "home"); break;
      case 5: (void)git_wiki_snippet(utf8::to_valid(text), "a"); break;
      default: {
        const std::string md = confluence_storage_to_markdown(text);
        if (!md.empty() && (md.front() == ' ' || md.back() == '\n')) __builtin_trap();
        break;
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
