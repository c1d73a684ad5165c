#pragma once
// Where a published library's source lives: its repository address as the public package registry
// of its ecosystem names it, and which ecosystems a project folder uses. Registry trouble of any
// kind gives no address; nothing here fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"

namespace vornelith::library_sources {

enum class Ecosystem { Npm, PyPi, Maven, NuGet, RubyGems };
inline constexpr Ecosystem kAllEcosystems[] = {Ecosystem::Npm, Ecosystem::PyPi, Ecosystem::Maven, Ecosystem::NuGet,
                                               Ecosystem::RubyGems};
// "Npm", "PyPi", "Maven", "NuGet", "RubyGems": its name in log lines and checkout records.
std::string_view ecosystem_name(Ecosystem ecosystem);
// The ecosystem of that name; none for another text.
std::optional<Ecosystem> ecosystem_named(std::string_view name);
// Its registry as people name it: "npm", "PyPI", "Maven Central", "NuGet", "RubyGems".
std::string_view registry_name(Ecosystem ecosystem);

// "git+https://h/o/r.git", "git@h:o/r.git", "git://h/o/r" and "http://h/o/r" all give
// "https://h/o/r"; anything that is no https address in the end gives none.
std::optional<std::string> normalize_repo_url(std::string_view text);

// One GET each (NuGet may need a second); the registries' hosts come from the endpoint record.
std::optional<std::string> resolve_npm(const http::Client& client, std::string_view name);
std::optional<std::string> resolve_pypi(const http::Client& client, std::string_view name);
std::optional<std::string> resolve_maven(const http::Client& client, std::string_view name);
std::optional<std::string> resolve_nuget(const http::Client& client, std::string_view name);
std::optional<std::string> resolve_rubygems(const http::Client& client, std::string_view name);
std::optional<std::string> resolve(const http::Client& client, Ecosystem ecosystem, std::string_view name);

// The walks over one answer each, for the resolvers and the fuzzer.
std::optional<std::string> npm_repository_in(std::string_view body);
std::optional<std::string> pypi_repository_in(std::string_view body);
std::optional<std::string> maven_repository_in(std::string_view body, std::string_view name);
std::optional<std::string> rubygems_repository_in(std::string_view body);
std::optional<std::string> nuget_repository_in_items(std::string_view page_body);

// The ecosystems whose marker files lie directly in the folder, each once, in enum order.
std::vector<Ecosystem> detect_ecosystems(const std::filesystem::path& project_dir);
// An entry of the folder (not below) whose extension is exactly `extension` (without the dot).
bool has_extension_in_dir(const std::filesystem::path& dir, std::string_view extension);

}  // namespace vornelith::library_sources
