#pragma once
// A web page read as Markdown: headings, paragraphs, links, emphasis, lists, code and
// preformatted blocks kept; everything else reduced to its text. The page's HTML is parsed with
// libgumbo (it never fails: any text gives a tree).

#include <string>
#include <string_view>

namespace vornelith::commands {

std::string html_to_markdown(std::string_view html);

}  // namespace vornelith::commands
