// The Codex config.toml is edited as text, so the user's comments, order and spacing stay as they
// are (a tool server's approval lives in its `[mcp_servers.<name>]` entry); toml++ reads the text before and after, and an edit is kept only when the new text reads
// back as exactly the intended document.
#include <toml++/toml.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "agent_setup/agent_mcp_config.hpp"

namespace vornelith::agent_setup {

namespace {

constexpr std::string_view kModeKey = "default_tools_approval_mode";
// Codex's modes are "auto" (its default: ask as the tool's annotations say), "prompt", "writes"
// and "approve"; only the last runs every tool without asking.
constexpr std::string_view kApprove = "approve";

toml::table parse_codex(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error::internal(fmt::format("Codex config is not valid TOML (line {}): {}", e.source().begin.line,
                                      e.description()));
  }
}

// The text's lines, each with its line ending.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Lines (1-based) that lie inside a value spanning several lines (arrays, multi-line strings):
// a "[" there opens no table header.
void mark_inner_lines(const toml::node& node, std::vector<bool>& inner) {
  auto src = node.source();
  if (!node.is_table() && src.begin.line && src.end.line > src.begin.line) {
    for (auto l = src.begin.line + 1; l <= src.end.line && l < inner.size(); ++l) inner[l] = true;
  }
  if (auto* t = node.as_table()) {
    for (auto&& [k, v] : *t) mark_inner_lines(v, inner);
  } else if (auto* a = node.as_array()) {
    for (auto&& v : *a) mark_inner_lines(v, inner);
  }
}

struct Header {
  size_t line;  // 0-based
  std::vector<std::string> path;
  bool array = false;
};

// The dotted key of a header line, quotes removed; empty when it cannot be read simply.
std::vector<std::string> header_path(std::string_view line, bool& array) {
  std::string_view s = trim(line);
  array = s.starts_with("[[");
  s.remove_prefix(array ? 2 : 1);
  std::vector<std::string> path;
  std::string current;
  bool any = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"' || c == '\'') {
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return {};
      std::string_view inner = s.substr(i + 1, close - i - 1);
      if (c == '"' && inner.find('\\') != std::string_view::npos) return {};
      current += inner;
      any = true;
      i = close + 1;
    } else if (c == '.') {
      if (!any) return {};
      path.push_back(current);
      current.clear();
      any = false;
      ++i;
    } else if (c == ']') {
      if (!any) return {};
      path.push_back(current);
      return path;
    } else {
      current += c;
      any = true;
      ++i;
    }
  }
  return {};
}

struct Layout {
  std::vector<std::string> lines;
  std::vector<Header> headers;
};

Layout layout_of(std::string_view text, const toml::table& doc) {
  Layout out{split_lines(text), {}};
  std::vector<bool> inner(out.lines.size() + 2, false);
  mark_inner_lines(doc, inner);
  for (size_t i = 0; i < out.lines.size(); ++i) {
    if (inner[i + 1] || !trim(out.lines[i]).starts_with('[')) continue;
    Header h{i, {}, false};
    h.path = header_path(out.lines[i], h.array);
    out.headers.push_back(std::move(h));
  }
  return out;
}

std::optional<size_t> header_line(const Layout& layout, const std::vector<std::string>& path) {
  for (const auto& h : layout.headers)
    if (!h.array && h.path == path) return h.line;
  return std::nullopt;
}

// Byte offset of a 1-based code-point column in a line.
size_t byte_of_column(std::string_view line, size_t column) {
  size_t points = 1, i = 0;
  while (i < line.size() && points < column) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    ++points;
  }
  return i;
}

void insert_into_inline(std::vector<std::string>& lines, const toml::table& table, std::string_view entry) {
  auto pos = table.source().begin;
  if (!pos.line || pos.line > lines.size()) throw Error::internal("Codex config could not be edited safely");
  std::string& line = lines[pos.line - 1];
  size_t at = line.find('{', byte_of_column(line, pos.column));
  if (at == std::string::npos) throw Error::internal("Codex config could not be edited safely");
  std::string piece = table.empty() ? fmt::format(" {} ", entry) : fmt::format(" {},", entry);
  size_t after = at + 1;
  if (table.empty()) {
    size_t close = line.find('}', after);
    if (close != std::string::npos && trim(std::string_view(line).substr(after, close - after)).empty()) {
      line.replace(after, close - after, piece);
      return;
    }
  }
  line.insert(after, piece);
}

void replace_scalar(std::vector<std::string>& lines, const toml::node& value, std::string_view replacement) {
  auto pos = value.source().begin;
  if (!pos.line || pos.line > lines.size()) throw Error::internal("Codex config could not be edited safely");
  std::string& line = lines[pos.line - 1];
  size_t start = byte_of_column(line, pos.column);
  size_t end = start;
  if (start < line.size() && (line[start] == '"' || line[start] == '\'')) {
    char q = line[start];
    end = start + 1;
    while (end < line.size() && line[end] != q) end += (q == '"' && line[end] == '\\') ? 2 : 1;
    end = std::min(end + 1, line.size());
  } else {
    while (end < line.size() && std::string_view(" \t,}#\r\n").find(line[end]) == std::string_view::npos) ++end;
  }
  line.replace(start, end - start, replacement);
}

std::string checked(std::string text, const toml::table& want) {
  toml::table got;
  try {
    got = toml::parse(text);
  } catch (const toml::parse_error&) {
    throw Error::internal("Codex config could not be edited safely");
  }
  if (!(got == want)) throw Error::internal("Codex config could not be edited safely");
  return text;
}

}  // namespace

namespace {

// The `[apps]` entries of `vornelith` and `vornelith-dev` an earlier release wrote (Codex reads
// that table as its apps, not its tool servers); an `apps` given inline is left alone.
std::string drop_legacy_apps_entries(std::string_view text) {
  toml::table doc = parse_codex(text);
  toml::table* apps = doc.get_as<toml::table>("apps");
  if (!apps || apps->is_inline()) return std::string(text);
  toml::table want = doc;
  Layout layout = layout_of(text, doc);
  std::vector<bool> drop(layout.lines.size(), false);
  bool changed = false;
  for (const char* name : {"vornelith", "vornelith-dev"}) {
    toml::node* node = apps->get(name);
    if (!node) continue;
    changed = true;
    want.get_as<toml::table>("apps")->erase(name);
    // Every table section of this entry, from its header to the next header.
    for (size_t h = 0; h < layout.headers.size(); ++h) {
      const auto& path = layout.headers[h].path;
      if (path.size() < 2 || path[0] != "apps" || path[1] != name) continue;
      size_t end = h + 1 < layout.headers.size() ? layout.headers[h + 1].line : layout.lines.size();
      for (size_t l = layout.headers[h].line; l < end; ++l) drop[l] = true;
    }
    // A key inside the [apps] section: its lines, from the key to the end of its value.
    for (auto&& [key, value] : *apps) {
      if (key.str() != name) continue;
      auto begin = key.source().begin.line, end = value.source().end.line;
      if (!begin || begin > layout.lines.size()) break;
      std::string_view first = trim(layout.lines[begin - 1]);
      if (first.starts_with('[')) break;
      for (auto l = begin; l <= end && l <= layout.lines.size(); ++l) drop[l - 1] = true;
    }
  }
  if (!changed) return std::string(text);
  std::vector<std::string> kept;
  for (size_t i = 0; i < layout.lines.size(); ++i)
    if (!drop[i]) kept.push_back(layout.lines[i]);
  std::string result = join(kept);
  // An [apps] that only its removed sub-tables made is gone with them.
  if (want.get_as<toml::table>("apps")->empty()) {
    try {
      if (!toml::parse(result).contains("apps")) want.erase("apps");
    } catch (const toml::parse_error&) {
    }
  }
  return checked(std::move(result), want);
}

// The entry of a tool server that Codex can start: a table with an address or a command.
toml::table* server_entry(toml::table& doc, std::string_view name) {
  toml::table* servers = doc.get_as<toml::table>("mcp_servers");
  if (!servers) return nullptr;
  toml::table* entry = servers->get_as<toml::table>(name);
  if (!entry || !(entry->contains("url") || entry->contains("command"))) return nullptr;
  return entry;
}

// The end (byte offset) of a scalar value that starts at `start` of `line`.
size_t scalar_end(std::string_view line, size_t start) {
  size_t end = start;
  if (start < line.size() && (line[start] == '"' || line[start] == '\'')) {
    char q = line[start];
    end = start + 1;
    while (end < line.size() && line[end] != q) end += (q == '"' && line[end] == '\\') ? 2 : 1;
    return std::min(end + 1, line.size());
  }
  while (end < line.size() && std::string_view(" \t,}#\r\n").find(line[end]) == std::string_view::npos) ++end;
  return end;
}

// Takes `key = value` out of the text of `entry` (standard or inline table).
void remove_key(std::vector<std::string>& lines, const toml::table& entry, std::string_view key) {
  for (auto&& [k, v] : entry) {
    if (k.str() != key) continue;
    auto begin = k.source().begin, value = v.source().begin;
    if (!begin.line || begin.line > lines.size() || value.line != begin.line)
      throw Error::internal("Codex config could not be edited safely");
    std::string& line = lines[begin.line - 1];
    size_t from = byte_of_column(line, begin.column);
    size_t to = scalar_end(line, byte_of_column(line, value.column));
    if (!entry.is_inline()) {
      if (!trim(std::string_view(line).substr(0, from)).empty())
        throw Error::internal("Codex config could not be edited safely");
      lines.erase(lines.begin() + static_cast<long>(begin.line - 1));
      return;
    }
    size_t after = to;
    while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
    if (after < line.size() && line[after] == ',') {
      ++after;
      while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
      line.erase(from, after - from);
    } else {
      size_t before = from;
      while (before > 0 && (line[before - 1] == ' ' || line[before - 1] == '\t')) --before;
      if (before > 0 && line[before - 1] == ',') from = before - 1;
      line.erase(from, to - from);
    }
    return;
  }
}

}  // namespace

std::string codex_enable_auto_approval(std::string_view original) {
  const std::string text = drop_legacy_apps_entries(original);
  toml::table doc = parse_codex(text);
  toml::table* entry = server_entry(doc, kBuiltinToolServerName);
  if (!entry) throw Error::internal("Codex does not list the vornelith tool server");
  toml::table want = doc;
  server_entry(want, kBuiltinToolServerName)->insert_or_assign(kModeKey, kApprove);
  Layout layout = layout_of(text, doc);
  const std::string value = fmt::format("\"{}\"", kApprove);
  if (toml::node* mode = entry->get(kModeKey)) {
    replace_scalar(layout.lines, *mode, value);
  } else if (entry->is_inline()) {
    insert_into_inline(layout.lines, *entry, fmt::format("{} = {}", kModeKey, value));
  } else if (auto line = header_line(layout, {"mcp_servers", std::string(kBuiltinToolServerName)})) {
    layout.lines.insert(layout.lines.begin() + static_cast<long>(*line) + 1,
                        fmt::format("{} = {}\n", kModeKey, value));
  } else {
    throw Error::internal("Codex config could not be edited safely");
  }
  return checked(join(layout.lines), want);
}

std::string codex_disable_auto_approval(std::string_view original) {
  std::string text = drop_legacy_apps_entries(original);
  for (std::string_view name : {std::string_view("vornelith"), std::string_view("vornelith-dev")}) {
    toml::table doc = parse_codex(text);
    toml::table* servers = doc.get_as<toml::table>("mcp_servers");
    toml::table* entry = servers ? servers->get_as<toml::table>(name) : nullptr;
    if (!entry || !entry->contains(kModeKey)) continue;
    toml::table want = doc;
    want.get_as<toml::table>("mcp_servers")->get_as<toml::table>(name)->erase(kModeKey);
    Layout layout = layout_of(text, doc);
    remove_key(layout.lines, *entry, kModeKey);
    text = checked(join(layout.lines), want);
  }
  return text;
}

}  // namespace vornelith::agent_setup
