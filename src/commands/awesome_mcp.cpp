#include "commands/awesome_mcp.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "commands/html_markdown.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "http/client.hpp"
#include "state/app_state.hpp"
#include "state/awesome_mcp_cache.hpp"

namespace vornelith::commands::awesome_mcp {

using codec::Json;

namespace {

std::mutex g_endpoints_mutex;
CatalogueEndpoints g_endpoints;

constexpr std::chrono::seconds kListLifetime{86'400};
constexpr std::chrono::seconds kDetailLifetime{3'600};

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

size_t ifind(std::string_view hay, std::string_view needle, size_t from = 0) {
  return lower(hay).find(lower(needle), from);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// ---- The list ----

std::string slug(std::string_view text) {
  std::string out;
  bool dash = false;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += ascii_lower(c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::string leading_emoji(std::string_view heading) {
  if (heading.empty() || static_cast<unsigned char>(heading[0]) < 0x80) return {};
  size_t i = 0;
  while (i < heading.size()) {
    char c = heading[i];
    if (c == ' ' || c == '<' || is_ascii_alnum(c)) break;
    ++i;
  }
  return std::string(heading.substr(0, i));
}

void apply_badges(std::string_view badges, AwesomeMcpEntry& e) {
  size_t i = 0;
  while (i < badges.size()) {
    const utf8::Char ch = utf8::char_at(badges, i);
    const char32_t c = ch.code_point;
    i += ch.length;
    switch (c) {
      case 0x1F40D: e.language = "Python"; break;
      case 0x1F4C7: e.language = "TypeScript"; break;
      case 0x1F980: e.language = "Rust"; break;
      case 0x2615: e.language = "Java"; break;
      case 0x1F30A: e.language = "C/C++"; break;
      case 0x1F48E: e.language = "Ruby"; break;
      case 0x2601: e.scope.push_back("cloud"); break;
      case 0x1F3E0: e.scope.push_back("local"); break;
      case 0x1F4DF: e.scope.push_back("embedded"); break;
      case 0x1F427: e.platforms.push_back("linux"); break;
      case 0x1F34E: e.platforms.push_back("macos"); break;
      case 0x1FA9F: e.platforms.push_back("windows"); break;
      case 0x1F396: e.official = true; break;
      default: break;
    }
  }
  if (badges.find("\xF0\x9F\x8F\x8E") != std::string_view::npos) e.language = "Go";  // racing car
  if (badges.find("#\xEF\xB8\x8F\xE2\x83\xA3") != std::string_view::npos) e.language = "C#";  // keycap #
}

std::string github_prefix() { return "https://" + catalogue_endpoints().github_web_host + "/"; }

std::optional<AwesomeMcpEntry> parse_entry(std::string_view line) {
  std::string_view rest = line.substr(3);
  size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  AwesomeMcpEntry e;
  e.name = std::string(rest.substr(0, close));
  std::string_view after = rest.substr(close + 1);
  size_t open = after.find('('), shut = after.find(')');
  if (open == std::string_view::npos || shut == std::string_view::npos || shut < open) return std::nullopt;
  e.repo_url = std::string(after.substr(open + 1, shut - open - 1));
  std::string_view tail = after.substr(shut + 1);
  std::string_view badges = tail;
  if (size_t sep = tail.find(" - "); sep != std::string_view::npos) {
    badges = tail.substr(0, sep);
    e.description = std::string(trim(tail.substr(sep + 3)));
  }
  apply_badges(badges, e);
  if (size_t at = ifind(e.description, "[source]("); at != std::string::npos) {
    size_t paren = e.description.find('(', at);
    size_t end = e.description.find(')', paren);
    if (end != std::string::npos) {
      std::string url(trim(std::string_view(e.description).substr(paren + 1, end - paren - 1)));
      if (url.starts_with(github_prefix())) e.source_url = url;
    }
  }
  return e;
}

}  // namespace

CatalogueEndpoints catalogue_endpoints() {
  std::lock_guard lock(g_endpoints_mutex);
  return g_endpoints;
}

void set_catalogue_endpoints(CatalogueEndpoints endpoints) {
  std::lock_guard lock(g_endpoints_mutex);
  g_endpoints = std::move(endpoints);
}

std::vector<AwesomeMcpCategory> parse_awesome_list(std::string_view markdown) {
  std::vector<AwesomeMcpCategory> out;
  std::optional<AwesomeMcpCategory> open;
  auto close = [&] {
    if (open && !open->servers.empty()) out.push_back(std::move(*open));
    open.reset();
  };
  for (std::string_view raw : lines_of(markdown)) {
    std::string_view line = trim(raw);
    if (line.starts_with("### ")) {
      close();
      std::string_view heading = trim(line.substr(4));
      AwesomeMcpCategory c;
      c.emoji = leading_emoji(heading);
      if (size_t a = heading.find("<a name=\""); a != std::string_view::npos) {
        size_t from = a + 9, q = heading.find('"', from);
        c.id = std::string(heading.substr(from, q == std::string_view::npos ? std::string_view::npos : q - from));
      } else {
        c.id = slug(heading);
      }
      if (size_t a = heading.find("</a>"); a != std::string_view::npos) {
        c.name = std::string(trim(heading.substr(a + 4)));
      } else {
        c.name = std::string(trim(heading.substr(c.emoji.size())));
      }
      if (!c.name.empty() || !c.id.empty()) open = std::move(c);
    } else if (line.starts_with("- [") && open) {
      if (auto e = parse_entry(line)) open->servers.push_back(std::move(*e));
    }
  }
  close();
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_github_repo(std::string_view url) {
  static thread_local std::string prefix;
  prefix = github_prefix();
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = rest.substr(0, slash), tail = rest.substr(slash + 1);
  std::string_view repo = tail.substr(0, tail.find('/'));
  if (owner.empty() || repo.empty()) return std::nullopt;
  return std::pair{owner, repo};
}

// ---- Details ----

bool is_safe_url(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  std::string_view authority = url.substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  host = lower(host);
  while (host.ends_with('.')) host.pop_back();  // "localhost." names the same host
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".internal"))
    return false;
  // Every IPv4 spelling the resolver accepts ("127.1", "0x7f.0.0.1", "2130706433") is checked.
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    const uint32_t a = ntohl(v4.s_addr);
    const unsigned o1 = a >> 24, o2 = (a >> 16) & 0xFF;
    return !(o1 == 0 || o1 == 10 || o1 == 127 || (o1 == 169 && o2 == 254) || (o1 == 192 && o2 == 168) ||
             (o1 == 172 && o2 >= 16 && o2 <= 31));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
    if ((v6.s6_addr[0] & 0xFE) == 0xFC) return false;  // unique local
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
      return is_safe_url(std::string("https://") + text);
    }
  }
  return true;
}

namespace {

std::string strip_json_comments(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size()) {
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        out += text[i];
        if (text[i++] == '"') break;
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      std::string_view inner = text.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2);
      for (char k : inner)
        if (k == '\n') out += '\n';
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void find_configs(const Json& v, std::vector<DetectedInstallConfig>& out) {
  if (!v.is_object()) return;
  if (v.contains("command")) {
    const Json& command = v["command"];
    if (!command.is_string()) return;
    DetectedInstallConfig c;
    c.command = command.get<std::string>();
    c.label = *c.command + " command";
    if (v.contains("args") && v["args"].is_array()) {
      c.args.emplace();
      for (const auto& a : v["args"])
        if (a.is_string()) c.args->push_back(a.get<std::string>());
    }
    if (v.contains("env") && v["env"].is_object())
      for (auto it = v["env"].begin(); it != v["env"].end(); ++it) c.env_hints.push_back(it.key());
    out.push_back(std::move(c));
    return;
  }
  for (const auto& member : v) {
    if (!member.is_object()) continue;
    if (member.contains("command")) {
      find_configs(member, out);
    } else {
      for (const auto& inner : member)
        if (inner.is_object()) find_configs(inner, out);
    }
  }
}

void shell_configs(std::string_view block, std::vector<DetectedInstallConfig>& out) {
  for (std::string_view raw : lines_of(block)) {
    std::string_view line = trim(raw);
    if (line.starts_with("$ ") || line.starts_with("> ")) line.remove_prefix(2);
    std::string_view runner;
    for (std::string_view word : {"npx", "uvx", "pipx", "bunx"})
      if (line.starts_with(word)) {
        runner = word;
        break;
      }
    if (runner.empty()) continue;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    if (words.size() < 2) continue;
    DetectedInstallConfig c;
    c.label = std::string(runner) + " command";
    c.command = words[0];
    c.args.emplace(words.begin() + 1, words.end());
    for (const auto& a : *c.args) {
      size_t eq = a.find('=');
      if (eq != std::string::npos && a[0] >= 'A' && a[0] <= 'Z') c.env_hints.push_back(a.substr(0, eq));
    }
    out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<DetectedInstallConfig> find_mcp_configs_in_value(const Json& value) {
  std::vector<DetectedInstallConfig> out;
  find_configs(value, out);
  return out;
}

std::vector<DetectedInstallConfig> detect_install_configs(std::string_view markdown) {
  std::vector<DetectedInstallConfig> found;
  std::optional<std::string> language;
  std::string block;
  for (std::string_view line : lines_of(markdown)) {
    if (trim(line).starts_with("```")) {
      if (!language) {
        std::string lang = lower(trim(trim(line).substr(3)));
        language = lang.starts_with("json") ? "json" : lang;
        block.clear();
        continue;
      }
      if (*language == "json") {
        try {
          auto configs = find_mcp_configs_in_value(Json::parse(strip_json_comments(block)));
          found.insert(found.end(), configs.begin(), configs.end());
        } catch (const Json::exception&) {
        }
      } else {
        shell_configs(block, found);
      }
      language.reset();
      continue;
    }
    if (language) {
      block.append(line);
      block += '\n';
    }
  }
  std::vector<DetectedInstallConfig> out;
  std::set<std::string> labels;
  for (auto& c : found)
    if (labels.insert(c.label).second) out.push_back(std::move(c));
  return out;
}

std::string strip_active_html(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "iframe", "object", "embed", "form", "noscript", "link"}) {
    const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
    while (true) {
      const std::string low = lower(text);
      size_t start = low.find(open);
      if (start == std::string::npos) break;
      size_t end;
      if (size_t c = low.find(close, start); c != std::string::npos) {
        end = c + close.size();
      } else if (size_t gt = low.find('>', start); gt != std::string::npos) {
        end = gt + 1;
      } else {
        break;
      }
      text.erase(start, end - start);
    }
  }
  return text;
}

namespace {

std::optional<std::string> fetch_text(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request request;
  request.url = url;
  request.headers = headers;
  try {
    http::Response response = http::api_client()->send(request);
    if (!response.ok()) return std::nullopt;
    return utf8::to_valid(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> fetch_repo_readme(std::string_view url) {
  auto repo = parse_github_repo(url);
  if (!repo) return std::nullopt;
  const std::string raw = catalogue_endpoints().github_raw;
  for (const char* branch : {"main", "master"})
    for (const char* file : {"README.md", "readme.md"})
      if (auto text = fetch_text(fmt::format("{}/{}/{}/{}/{}", raw, repo->first, repo->second, branch, file)))
        return text;
  return std::nullopt;
}

std::optional<std::string> fetch_page_as_markdown(const std::string& url) {
  if (!is_safe_url(url)) return std::nullopt;
  auto html = fetch_text(url, {{"User-Agent", "Vornelith"}});
  if (!html) return std::nullopt;
  return html_to_markdown(strip_active_html(*html));
}

int64_t whole_seconds(state::AwesomeMcpCache::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

Json get_awesome_mcp_list(state::AppState& app) {
  auto& cache = *app.awesome_mcp_cache;
  {
    std::shared_lock lock(cache.mutex);
    if (cache.list && whole_seconds(cache.now() - cache.list->second) < kListLifetime.count()) return cache.list->first;
  }
  http::Request request;
  request.url = catalogue_endpoints().list_readme;
  http::Response response;
  try {
    response = http::api_client()->send(request);
  } catch (const std::exception& e) {
    throw Error::internal("Failed to fetch awesome-mcp-servers list: " + error_chain(e));
  }
  if (!response.ok()) throw Error::internal("awesome-mcp-servers returned status " + response.status_text());
  Json list = codec::encode(parse_awesome_list(utf8::to_valid(response.body)));
  std::unique_lock lock(cache.mutex);
  cache.list = {list, cache.now()};
  return list;
}

Json get_awesome_mcp_server_detail(state::AppState& app, std::string repo_url, std::optional<std::string> source_url) {
  auto& cache = *app.awesome_mcp_cache;
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.details.find(repo_url);
        it != cache.details.end() && whole_seconds(cache.now() - it->second.second) < kDetailLifetime.count())
      return it->second.first;
  }
  const auto repo = parse_github_repo(repo_url);
  const std::string readme = (repo ? fetch_repo_readme(repo_url) : fetch_page_as_markdown(repo_url)).value_or("");
  auto configs = detect_install_configs(readme);
  if (!repo && source_url) {
    if (auto source_readme = fetch_repo_readme(*source_url)) {
      std::set<std::string> labels;
      for (const auto& c : configs) labels.insert(c.label);
      for (auto& c : detect_install_configs(*source_readme))
        if (!labels.count(c.label)) configs.push_back(std::move(c));
    }
  }
  std::string name = repo_url;
  if (repo) {
    name = std::string(repo->second);
  } else if (source_url) {
    if (auto source = parse_github_repo(*source_url)) name = std::string(source->second);
  }
  Json detail{{"name", name}, {"repoUrl", repo_url}, {"readmeMarkdown", readme}, {"detectedConfigs", codec::encode(configs)}};
  std::unique_lock lock(cache.mutex);
  const auto now = cache.now();
  std::erase_if(cache.details, [&](const auto& kv) { return whole_seconds(now - kv.second.second) >= kDetailLifetime.count(); });
  cache.details[repo_url] = {detail, now};
  return detail;
}

}  // namespace

void register_awesome_mcp_commands(CommandTable& table) {
  table.add("get_awesome_mcp_list", get_awesome_mcp_list);
  table.add("get_awesome_mcp_server_detail", get_awesome_mcp_server_detail, {"repo_url", "source_url"});
}

}  // namespace vornelith::commands::awesome_mcp
