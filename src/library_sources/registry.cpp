#include "library_sources/registry.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "issues/endpoints.hpp"

namespace vornelith::library_sources {

namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

std::optional<Json> get_json(const http::Client& client, const std::string& url) {
  try {
    http::Request request;
    request.url = url;
    request.headers.emplace_back("User-Agent", "vornelith");
    const http::Response response = client.send(request);
    if (!response.ok()) return std::nullopt;
    Json body = Json::parse(response.body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
std::optional<std::string> string_member(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

std::string_view ecosystem_name(Ecosystem ecosystem) {
  switch (ecosystem) {
    case Ecosystem::Npm: return "Npm";
    case Ecosystem::PyPi: return "PyPi";
    case Ecosystem::Maven: return "Maven";
    case Ecosystem::NuGet: return "NuGet";
    case Ecosystem::RubyGems: return "RubyGems";
  }
  return "Npm";
}

std::optional<Ecosystem> ecosystem_named(std::string_view name) {
  for (Ecosystem e : kAllEcosystems)
    if (ecosystem_name(e) == name) return e;
  return std::nullopt;
}

std::string_view registry_name(Ecosystem ecosystem) {
  switch (ecosystem) {
    case Ecosystem::Npm: return "npm";
    case Ecosystem::PyPi: return "PyPI";
    case Ecosystem::Maven: return "Maven Central";
    case Ecosystem::NuGet: return "NuGet";
    case Ecosystem::RubyGems: return "RubyGems";
  }
  return "npm";
}

std::optional<std::string> normalize_repo_url(std::string_view text) {
  const size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  std::string url(text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1));
  if (url.size() <= 3) return std::nullopt;
  if (url.starts_with("git+")) url.erase(0, 4);
  // Fetched over TLS whatever the registry says: git:// and http:// carry no check of the host.
  if (url.starts_with("git://")) {
    url = "https://" + url.substr(6);
  } else if (url.starts_with("http://")) {
    url = "https://" + url.substr(7);
  } else if (url.starts_with("git@")) {
    const size_t colon = url.find(':', 4);
    if (colon != std::string::npos) url = "https://" + url.substr(4, colon - 4) + "/" + url.substr(colon + 1);
  }
  if (url.ends_with(".git")) url.erase(url.size() - 4);
  if (url.empty()) return std::nullopt;
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
  return url;
}

std::optional<std::string> npm_repository_in(std::string_view body) {
  const auto j = parse(body);
  if (!j) return std::nullopt;
  const Json* repo = member(*j, "repository");
  if (!repo) return std::nullopt;
  if (auto url = string_member(*repo, "url")) return normalize_repo_url(*url);
  if (repo->is_string()) return normalize_repo_url(repo->get<std::string>());
  return std::nullopt;
}

std::optional<std::string> pypi_repository_in(std::string_view body) {
  const auto j = parse(body);
  if (!j) return std::nullopt;
  const Json* info = member(*j, "info");
  if (!info) return std::nullopt;
  const Json* urls = member(*info, "project_urls");
  if (!urls || !urls->is_object()) return std::nullopt;
  const issues::TrackerEndpoints e = issues::tracker_endpoints();
  for (const char* key : {"Source", "Source Code", "Repository", "Code", "GitHub", "Homepage"}) {
    if (auto value = string_member(*urls, key)) {
      if (contains(*value, e.github_public_host) || contains(*value, e.gitlab_public_host) ||
          contains(*value, e.bitbucket_public_host))
        return normalize_repo_url(*value);
    }
  }
  if (auto home = string_member(*info, "home_page"))
    if (contains(*home, e.github_public_host) || contains(*home, e.gitlab_public_host)) return normalize_repo_url(*home);
  return std::nullopt;
}

std::optional<std::string> maven_repository_in(std::string_view body, std::string_view name) {
  const auto j = parse(body);
  if (!j) return std::nullopt;
  const Json* response = member(*j, "response");
  const Json* docs = response ? member(*response, "docs") : nullptr;
  if (!docs || !docs->is_array() || docs->empty()) return std::nullopt;
  const Json& doc = (*docs)[0];
  if (auto scm = string_member(doc, "scm"))
    if (auto url = normalize_repo_url(*scm)) return url;
  const auto group = string_member(doc, "g");
  if (!group || !(group->starts_with("com.github.") || group->starts_with("io.github."))) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = group->find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(group->substr(start, dot - start));
  parts.push_back(group->substr(start));
  if (parts.size() < 3) return std::nullopt;
  const std::string artifact = string_member(doc, "a").value_or(std::string(name));
  return fmt::format("https://{}/{}/{}", issues::tracker_endpoints().github_public_host, parts[2], artifact);
}

std::optional<std::string> rubygems_repository_in(std::string_view body) {
  const auto j = parse(body);
  if (!j) return std::nullopt;
  if (auto source = string_member(*j, "source_code_uri"); source && !source->empty()) return normalize_repo_url(*source);
  const issues::TrackerEndpoints e = issues::tracker_endpoints();
  if (auto home = string_member(*j, "homepage_uri"))
    if (contains(*home, e.github_public_host) || contains(*home, e.gitlab_public_host)) return normalize_repo_url(*home);
  return std::nullopt;
}

std::optional<std::string> nuget_repository_in_items(std::string_view page_body) {
  const auto j = parse(page_body);
  if (!j) return std::nullopt;
  const Json* items = member(*j, "items");
  if (!items || !items->is_array() || items->empty()) return std::nullopt;
  const Json* entry = member(items->back(), "catalogEntry");
  if (!entry) return std::nullopt;
  if (const Json* repo = member(*entry, "repository"))
    if (auto url = string_member(*repo, "url"))
      if (auto normal = normalize_repo_url(*url)) return normal;
  const issues::TrackerEndpoints e = issues::tracker_endpoints();
  if (auto project = string_member(*entry, "projectUrl"))
    if (contains(*project, e.github_public_host) || contains(*project, e.gitlab_public_host))
      return normalize_repo_url(*project);
  return std::nullopt;
}

std::optional<std::string> resolve_npm(const http::Client& client, std::string_view name) {
  const auto j = get_json(client, issues::tracker_endpoints().npm_registry + "/" + std::string(name));
  return j ? npm_repository_in(j->dump()) : std::nullopt;
}

std::optional<std::string> resolve_pypi(const http::Client& client, std::string_view name) {
  const auto j = get_json(client, issues::tracker_endpoints().pypi + "/pypi/" + std::string(name) + "/json");
  return j ? pypi_repository_in(j->dump()) : std::nullopt;
}

std::optional<std::string> resolve_maven(const http::Client& client, std::string_view name) {
  std::string query;
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view group = name.substr(0, colon);
    std::string_view artifact = name.substr(colon + 1);
    artifact = artifact.substr(0, artifact.find(':'));
    query = fmt::format("g:\"{}\" AND a:\"{}\"", group, artifact);
  } else {
    query = fmt::format("a:\"{}\"", name);
  }
  const auto j = get_json(client, issues::tracker_endpoints().maven_search +
                                      "/solrsearch/select?q=" + http::percent_encode(query) + "&rows=1&wt=json");
  return j ? maven_repository_in(j->dump(), name) : std::nullopt;
}

std::optional<std::string> resolve_nuget(const http::Client& client, std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto index =
      get_json(client, issues::tracker_endpoints().nuget_api + "/v3/registration5-gz-semver2/" + lower + "/index.json");
  if (!index) return std::nullopt;
  const Json* pages = member(*index, "items");
  if (!pages || !pages->is_array() || pages->empty()) return std::nullopt;
  const Json& page = pages->back();
  if (const Json* items = member(page, "items"); items && items->is_array())
    return nuget_repository_in_items(Json{{"items", *items}}.dump());
  const auto id = string_member(page, "@id");
  if (!id) return std::nullopt;
  const auto fetched = get_json(client, *id);
  return fetched ? nuget_repository_in_items(fetched->dump()) : std::nullopt;
}

std::optional<std::string> resolve_rubygems(const http::Client& client, std::string_view name) {
  const auto j = get_json(client, issues::tracker_endpoints().rubygems + "/api/v1/gems/" + std::string(name) + ".json");
  return j ? rubygems_repository_in(j->dump()) : std::nullopt;
}

std::optional<std::string> resolve(const http::Client& client, Ecosystem ecosystem, std::string_view name) {
  switch (ecosystem) {
    case Ecosystem::Npm: return resolve_npm(client, name);
    case Ecosystem::PyPi: return resolve_pypi(client, name);
    case Ecosystem::Maven: return resolve_maven(client, name);
    case Ecosystem::NuGet: return resolve_nuget(client, name);
    case Ecosystem::RubyGems: return resolve_rubygems(client, name);
  }
  return std::nullopt;
}

bool has_extension_in_dir(const stdfs::path& dir, std::string_view extension) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    if (ext.size() > 1 && std::string_view(ext).substr(1) == extension) return true;
  }
  return false;
}

std::vector<Ecosystem> detect_ecosystems(const stdfs::path& dir) {
  auto any = [&](std::initializer_list<const char*> names) {
    std::error_code ec;
    for (const char* n : names)
      if (stdfs::exists(dir / n, ec)) return true;
    return false;
  };
  std::vector<Ecosystem> out;
  if (any({"package.json"})) out.push_back(Ecosystem::Npm);
  if (any({"pyproject.toml", "requirements.txt", "setup.py", "Pipfile"})) out.push_back(Ecosystem::PyPi);
  if (any({"pom.xml", "build.gradle", "build.gradle.kts"})) out.push_back(Ecosystem::Maven);
  if (any({"Directory.Build.props"}) || has_extension_in_dir(dir, "csproj") || has_extension_in_dir(dir, "fsproj") ||
      has_extension_in_dir(dir, "sln"))
    out.push_back(Ecosystem::NuGet);
  if (any({"Gemfile"}) || has_extension_in_dir(dir, "gemspec")) out.push_back(Ecosystem::RubyGems);
  return out;
}

}  // namespace vornelith::library_sources
