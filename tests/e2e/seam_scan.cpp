#include "e2e/seam_scan.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace vornelith::testing::e2e {

namespace {

namespace stdfs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text with comments, literals' contents and preprocessor lines blanked; newlines kept, so
// offsets still give line numbers.
std::string clean(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  bool line_start = true;
  while (i < out.size()) {
    char c = out[i];
    if (line_start && c == '#') {  // a directive, with its continuation lines
      while (i < out.size() && out[i] != '\n') {
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\n') out[i++] = ' ';
        out[i++] = ' ';
      }
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      while (i < out.size() && !(out[i] == '*' && i + 1 < out.size() && out[i + 1] == '/')) {
        if (out[i] != '\n') out[i] = ' ';
        ++i;
      }
      if (i < out.size()) out[i++] = ' ';
      if (i < out.size()) out[i++] = ' ';
      continue;
    }
    if (c == 'R' && i + 1 < out.size() && out[i + 1] == '"' && (i == 0 || !ident_char(out[i - 1]))) {
      // A raw string: R"delim( ... )delim"
      size_t open = out.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string end = ")" + out.substr(i + 2, open - i - 2) + "\"";
        size_t close = out.find(end, open);
        if (close == std::string::npos) close = out.size();
        for (size_t k = i + 1; k < std::min(out.size(), close + end.size()); ++k)
          if (out[k] != '\n') out[k] = ' ';
        i = close + end.size();
        continue;
      }
    }
    if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
      const char quote = c;
      ++i;
      while (i < out.size() && out[i] != quote && out[i] != '\n') {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      ++i;
      line_start = false;
      continue;
    }
    if (c == '\n') line_start = true;
    else if (!std::isspace(static_cast<unsigned char>(c))) line_start = false;
    ++i;
  }
  return out;
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The text without the contents of <...> (nested), so that "(" left in it belongs to a function.
std::string without_template_args(const std::string& s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

// Cuts at the first "=" outside <...> and (...): the declaration without its initializer.
std::string without_initializer(const std::string& s) {
  int angle = 0, paren = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(') ++paren;
    else if (c == ')' && paren > 0) --paren;
    else if (c == '=' && angle == 0 && paren == 0) return s.substr(0, i);
  }
  return s;
}

// `word` names the type in `text`: a whole word, not a scope ("Clock::time_point" is no Clock).
bool names_type(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool before = at == 0 || !ident_char(text[at - 1]);
    const bool after = end >= text.size() || (!ident_char(text[end]) && text.compare(end, 2, "::") != 0);
    if (before && after) return true;
  }
  return false;
}

std::string strip_access(std::string s) {
  static const std::regex kAccess(R"(^\s*(public|private|protected)\s*:(?!:))");
  for (;;) {
    std::smatch m;
    if (!std::regex_search(s, m, kAccess)) return s;
    s = s.substr(m.length(0));
  }
}

struct Scope {
  enum Kind { Namespace, Class, Other } kind;
  std::string name;
};

class FileScanner {
 public:
  FileScanner(std::string rel, const std::string& text, const std::set<std::string>& aliases,
              std::vector<FoundSeam>& out)
      : rel_(std::move(rel)), text_(clean(text)), aliases_(aliases), out_(out) {}

  void run() {
    int paren = 0;
    size_t stmt_start = 0;
    for (size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '(') ++paren;
      else if (c == ')' && paren > 0) --paren;
      if (paren > 0) continue;  // braces inside parameters are default values
      if (c == ';') {
        statement(stmt_start, i, false);
        stmt_start = i + 1;
      } else if (c == '{') {
        const std::string head = text_.substr(stmt_start, i - stmt_start);
        if (is_member_initializer(head)) {
          i = matching_brace(i);  // "= {...}", "{...}" or "= [] {...}": part of the statement
          continue;
        }
        open(stmt_start, i);
        stmt_start = i + 1;
      } else if (c == '}') {
        if (!stack_.empty()) stack_.pop_back();
        stmt_start = i + 1;
      }
    }
  }

 private:
  size_t matching_brace(size_t at) const {
    int depth = 0;
    for (size_t i = at; i < text_.size(); ++i) {
      if (text_[i] == '{') ++depth;
      else if (text_[i] == '}' && --depth == 0) return i;
    }
    return text_.size();
  }

  bool in_class() const { return !stack_.empty() && stack_.back().kind == Scope::Class; }
  bool in_namespace() const { return stack_.empty() || stack_.back().kind == Scope::Namespace; }

  std::string innermost_namespace() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->kind == Scope::Namespace && !it->name.empty()) return it->name;
    return "";
  }
  std::string class_chain() const {
    std::string chain;
    for (const auto& s : stack_)
      if (s.kind == Scope::Class) chain += (chain.empty() ? "" : "::") + s.name;
    return chain;
  }
  std::string innermost_class() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->kind == Scope::Class) return it->name;
    return "";
  }

  int line_of(size_t offset) const {
    // The first non-blank character of the statement.
    while (offset < text_.size() && std::isspace(static_cast<unsigned char>(text_[offset]))) ++offset;
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<long>(offset), '\n'));
  }

  void add(std::string key, const char* kind, size_t offset) {
    out_.push_back({std::move(key), kind, rel_ + ":" + std::to_string(line_of(offset))});
  }

  // A "{" that opens a data member's initializer rather than a scope or a body.
  bool is_member_initializer(const std::string& raw) const {
    if (!in_class() && !in_namespace()) return false;
    const std::string head = trim(strip_access(raw));
    if (head.empty()) return false;
    if (head.back() == '=' || head.find('=') != std::string::npos) {
      // "x = {", "f = [] {", "f = [](int) {": an initializer, unless this is an operator.
      return head.find("operator") == std::string::npos;
    }
    static const std::regex kHeads(R"(\b(namespace|class|struct|union|enum|extern)\b)");
    if (std::regex_search(head, kHeads)) return false;
    if (!in_class()) return false;
    // "Type name{": no "(" outside template arguments.
    const std::string bare = without_template_args(head);
    return bare.find('(') == std::string::npos && bare.find(')') == std::string::npos && ident_char(bare.back());
  }

  void open(size_t start, size_t brace) {
    const std::string head = trim(strip_access(text_.substr(start, brace - start)));
    static const std::regex kNamespace(R"(^(inline\s+)?namespace\s*([\w:]*)\s*$)");
    static const std::regex kClass(
        R"((?:^|[\s>])(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)(?:\s+final)?\s*(?::[^{]*)?$)");
    std::smatch m;
    if (std::regex_search(head, m, kNamespace)) {
      std::string name = m[2];
      const size_t colons = name.rfind("::");
      if (colons != std::string::npos) name = name.substr(colons + 2);
      stack_.push_back({Scope::Namespace, name});
      return;
    }
    if (!std::regex_search(head, std::regex(R"(\benum\b)")) && std::regex_search(head, m, kClass)) {
      const std::string name = m[1];
      if (name.rfind("Scoped", 0) == 0) add(qualified(name), "scoped override", start);
      stack_.push_back({Scope::Class, name});
      return;
    }
    if (in_namespace()) setter(head, start);  // an inline definition
    stack_.push_back({Scope::Other, ""});
  }

  std::string qualified(const std::string& name) const {
    const std::string ns = innermost_namespace();
    return ns.empty() ? name : ns + "::" + name;
  }

  void statement(size_t start, size_t end, bool) {
    const std::string stmt = trim(strip_access(text_.substr(start, end - start)));
    if (stmt.empty()) return;
    if (in_namespace()) {
      setter(stmt, start);
      return;
    }
    if (in_class()) member(stmt, start);
  }

  void setter(const std::string& stmt, size_t offset) {
    static const std::regex kSetter(R"(^([\w:<>,\s*&\[\]]*?)\b(set_\w+)\s*\()");
    std::smatch m;
    if (!std::regex_search(stmt, m, kSetter)) return;
    const std::string before = trim(m[1]);
    if (before.empty() || before.find('=') != std::string::npos) return;  // a call, not a declaration
    // The parameter list: from that "(" to its match.
    size_t open = static_cast<size_t>(m.position(0) + m.length(0)) - 1;
    int depth = 0;
    size_t close = open;
    for (; close < stmt.size(); ++close) {
      if (stmt[close] == '(') ++depth;
      else if (stmt[close] == ')' && --depth == 0) break;
    }
    const std::string params = stmt.substr(open + 1, close - open - 1);
    if (params.find('&') != std::string::npos || params.find('*') != std::string::npos) return;
    add(qualified(m[2]), "process-wide setter", offset);
  }

  bool function_typed(const std::string& type) const {
    if (type.find("std::function") != std::string::npos) return true;
    for (const auto& alias : aliases_)
      if (names_type(type, alias)) return true;
    return false;
  }

  void member(const std::string& stmt, size_t offset) {
    const std::string cls = innermost_class();
    const bool app_state = rel_ == "state/app_state.hpp";
    const auto ends_with = [&](const char* suffix) {
      const std::string s = suffix;
      return cls.size() >= s.size() && cls.compare(cls.size() - s.size(), s.size(), s) == 0;
    };
    if (!app_state && !ends_with("Options") && !ends_with("Hooks") && !ends_with("Services")) return;
    static const std::regex kSkip(R"(^(using|friend|typedef|static_assert|template|enum|class|struct)\b)");
    if (std::regex_search(stmt, kSkip)) return;
    std::string decl = trim(without_initializer(stmt));
    // A brace initializer left on the name: "f{...}".
    if (const size_t brace = decl.find('{'); brace != std::string::npos) decl = trim(decl.substr(0, brace));
    const std::string bare = without_template_args(decl);
    if (bare.find('(') != std::string::npos) return;  // a function
    size_t name_end = decl.size();
    size_t name_start = name_end;
    while (name_start > 0 && ident_char(decl[name_start - 1])) --name_start;
    if (name_start == name_end || name_start == 0) return;
    const std::string type = decl.substr(0, name_start);
    if (!function_typed(type)) return;
    add(qualified(class_chain() + "::" + decl.substr(name_start)), "function member", offset);
  }

  std::string rel_;
  std::string text_;
  const std::set<std::string>& aliases_;
  std::vector<FoundSeam>& out_;
  std::vector<Scope> stack_;
};

}  // namespace

std::vector<FoundSeam> scan_seams(const stdfs::path& root) {
  std::vector<stdfs::path> headers;
  for (const auto& entry : stdfs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.path().extension() == ".hpp") headers.push_back(entry.path());
  std::sort(headers.begin(), headers.end());

  std::set<std::string> aliases;
  static const std::regex kAlias(R"(\busing\s+(\w+)\s*=\s*std::function\s*<)");
  std::vector<std::string> texts;
  for (const auto& path : headers) {
    texts.push_back(read(path));
    const std::string cleaned = clean(texts.back());
    for (std::sregex_iterator it(cleaned.begin(), cleaned.end(), kAlias), end; it != end; ++it)
      aliases.insert((*it)[1]);
  }
  std::vector<FoundSeam> out;
  for (size_t i = 0; i < headers.size(); ++i)
    FileScanner(stdfs::relative(headers[i], root).generic_string(), texts[i], aliases, out).run();
  return out;
}

bool row_names_seam(const std::string& row, const std::string& key) {
  for (size_t at = row.find(key); at != std::string::npos; at = row.find(key, at + 1)) {
    const bool before = at == 0 || !ident_char(row[at - 1]);
    const bool after = at + key.size() >= row.size() || !ident_char(row[at + key.size()]);
    if (before && after) return true;
  }
  return false;
}

std::vector<std::string> seams_without_rows(const std::vector<FoundSeam>& seams, const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (const auto& seam : seams) {
    const bool named = std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return row_names_seam(r, seam.key); });
    if (!named) out.push_back(seam.where + ": " + seam.kind + " `" + seam.key + "` has no row in the wiring table");
  }
  return out;
}

}  // namespace vornelith::testing::e2e
