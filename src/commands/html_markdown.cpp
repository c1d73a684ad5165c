/*
 * Parses a page with gumbo into a tree and walks it once, appending Markdown to one growing
 * string. The walk sorts nodes by kind, and the element step writes a tag's marks around a
 * recursive pass over its children. Spacing is decided by looking back at the end of the output,
 * so a tag need not know what its neighbours wrote. The open lists and the preformatted flag are
 * state shared by the whole walk.
 */
#include "commands/html_markdown.hpp"

#include <gumbo.h>

#include <vector>

namespace vornelith::commands {

namespace {

struct Writer {
  std::string out;
  std::vector<std::string> lists;  // "ul" or "ol" of the open lists, innermost last
  // Last item number given in each open list. It is pushed and popped together with lists, also
  // for "ul", so that back() of both belongs to the same list.
  std::vector<int> numbers;
  bool in_pre = false;

  // Ends the current block with one blank line, however many blocks close at once: "Hi " loses its
  // space and becomes "Hi\n\n", "Hi\n" gets one more newline, and "Hi\n\n" stays as it is. Empty
  // output stays empty, so a page never begins with blank lines from here.
  void block_break() {
    while (!out.empty() && (out.back() == ' ')) out.pop_back();
    if (out.empty()) return;
    if (!out.ends_with("\n\n")) out += out.ends_with('\n') ? "\n" : "\n\n";
  }
  void line_break() {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
  }
  void text(std::string_view t) {
    if (in_pre) {
      out.append(t);
      return;
    }
    // Runs of white space read as one space, none at a line's start.
    for (char c : t) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
      if (space) {
        // The test looks at the output, not at the text node, so spaces also merge across nodes:
        // "a " followed by " b" gives "a b". It also drops the space after a list mark such as "-
        // ".
        if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      } else {
        out += c;
      }
    }
  }
  void children(const GumboNode* node) {
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]));
  }
  void walk(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        text(node->v.text.text);
        return;
      case GUMBO_NODE_DOCUMENT: {
        // A document node keeps its children in another member of gumbo's union than an element
        // does, so children() cannot be used here.
        const GumboVector& kids = node->v.document.children;
        for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]));
        return;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node);
        return;
      // Comments end up here and leave nothing in the output.
      default:
        return;
    }
  }
  void element(const GumboNode* node) {
    const GumboTag tag = node->v.element.tag;
    switch (tag) {
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TITLE:
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        block_break();
        // Relies on gumbo numbering H1 to H6 in sequence: for H3 the difference is 2, plus 1 gives
        // "### ".
        out += std::string(static_cast<size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " ";
        children(node);
        block_break();
        return;
      case GUMBO_TAG_P:
      case GUMBO_TAG_DIV:
      case GUMBO_TAG_SECTION:
      case GUMBO_TAG_ARTICLE:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_BLOCKQUOTE:
        block_break();
        children(node);
        block_break();
        return;
      case GUMBO_TAG_BR:
        out += "\n";
        return;
      case GUMBO_TAG_TR:
        line_break();
        children(node);
        line_break();
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        out += "**";
        children(node);
        out += "**";
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        out += "*";
        children(node);
        out += "*";
        return;
      case GUMBO_TAG_CODE:
        // Inside a fence backticks would show as text, so only the content is written.
        if (in_pre) {
          children(node);
        } else {
          out += "`";
          children(node);
          out += "`";
        }
        return;
      case GUMBO_TAG_PRE: {
        block_break();
        // A fenced block, with the language of a "language-xxx" class when there is one.
        std::string lang;
        const GumboNode* inner = node;
        if (node->v.element.children.length == 1) {
          auto* only = static_cast<const GumboNode*>(node->v.element.children.data[0]);
          if (only->type == GUMBO_NODE_ELEMENT && only->v.element.tag == GUMBO_TAG_CODE) inner = only;
        }
        // The inner code element is asked first, so its class wins over that of the pre. From
        // "language-cpp wide" the 9 characters of the prefix are cut and the rest up to the space
        // gives "cpp"; without a space the whole rest is taken.
        for (const GumboNode* n : {inner, node}) {
          if (const GumboAttribute* cls = gumbo_get_attribute(&n->v.element.attributes, "class")) {
            std::string_view v = cls->value;
            if (size_t at = v.find("language-"); at != std::string_view::npos && lang.empty()) {
              v = v.substr(at + 9);
              lang = std::string(v.substr(0, v.find(' ')));
            }
          }
        }
        out += "```" + lang + "\n";
        in_pre = true;
        children(node);
        in_pre = false;
        // The closing fence needs a line of its own; code that already ends in a newline gets no
        // second one.
        line_break();
        out += "```";
        block_break();
        return;
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        block_break();
        lists.push_back(tag == GUMBO_TAG_OL ? "ol" : "ul");
        numbers.push_back(0);
        children(node);
        lists.pop_back();
        numbers.pop_back();
        block_break();
        return;
      case GUMBO_TAG_LI:
        line_break();
        if (!lists.empty()) {
          // Two spaces per enclosing list: the third item of an "ol" inside a "ul" starts with "
          // 3. ".
          out += std::string(2 * (lists.size() - 1), ' ');
          out += lists.back() == "ol" ? std::to_string(++numbers.back()) + ". " : "- ";
        } else {
          out += "- ";
        }
        children(node);
        line_break();
        return;
      case GUMBO_TAG_A: {
        const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
        if (!href) {
          children(node);
          return;
        }
        out += "[";
        children(node);
        out += "](" + std::string(href->value) + ")";
        return;
      }
      case GUMBO_TAG_IMG:
        return;
      default:
        children(node);
        return;
    }
  }
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  Writer w;
  w.walk(output->document);
  // The text has been copied into the writer by now, so the tree can go before the result is
  // trimmed.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  while (!w.out.empty() && (w.out.back() == '\n' || w.out.back() == ' ')) w.out.pop_back();
  return w.out;
}

}  // namespace vornelith::commands
