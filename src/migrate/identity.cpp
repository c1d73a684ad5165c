#include "migrate/identity.hpp"

#include <exception>

#include "common/codec.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "environment/git2.hpp"
#include "project_config/config_branch.hpp"
#include "ruzorivuv/repo_path.hpp"
#include "ruzorivuv/store_identity.hpp"

namespace vornelith::migrate {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

struct MigrationProjectGitConfig {
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  static constexpr auto fields() {
    using codec::field;
    // The older documents name the development branch `base_branch`.
    return codec::field_list(field("development_branch", &MigrationProjectGitConfig::development_branch).also_read_as("base_branch"),
                           field("production_branch", &MigrationProjectGitConfig::production_branch));
  }
};

struct MigrationProjectConfig {
  std::optional<MigrationProjectGitConfig> git;
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("git", &MigrationProjectConfig::git));
  }
};

std::optional<std::string> first_existing(git_repository* repo, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (bare_branch_exists(repo, name)) return std::string(name);
  return std::nullopt;
}

// The protected list a document on `ref` gives, or nothing (the next ref is read then).
std::optional<std::vector<std::string>> list_from_ref(git_repository* repo, const char* ref,
                                                      const std::vector<std::string>& defaults) {
  std::optional<std::string> text;
  try {
    text = project_config::read_file_from_ref(repo, ref, kProjectDocumentPath);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  return protected_list_from_document(*text, defaults);
}

}  // namespace

std::optional<std::vector<std::string>> protected_list_from_document(std::string_view text,
                                                                     const std::vector<std::string>& defaults) {
  if (!utf8::is_valid(text)) return std::nullopt;
  MigrationProjectConfig config;
  try {
    config = yaml::decode_document<MigrationProjectConfig>(yaml::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!config.git) return defaults;
  std::vector<std::string> list;
  std::string dev = trim(config.git->development_branch.value_or(""));
  if (!dev.empty()) list.push_back(dev);
  else if (!defaults.empty()) list.push_back(defaults.front());
  std::string prod = trim(config.git->production_branch.value_or(""));
  if (!prod.empty()) {
    push_unique_branch(list, prod);
  } else {
    for (const auto& d : defaults)
      if (d == "main" || d == "master") {
        push_unique_branch(list, d);
        break;
      }
  }
  if (list.empty()) return std::nullopt;
  return list;
}

bool bare_branch_exists(git_repository* repo, const std::string& name) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, ("refs/heads/" + name).c_str()) == 0) return true;
  return git_reference_name_to_id(&oid, repo, ("refs/remotes/origin/" + name).c_str()) == 0;
}

void push_unique_branch(std::vector<std::string>& list, const std::string& name) {
  for (const auto& existing : list)
    if (existing == name) return;
  list.push_back(name);
}

bool is_protected_migration_branch(const std::optional<std::string>& clone_url, const std::filesystem::path& home,
                                   const std::optional<std::string>& base_branch, const std::string& branch) {
  const std::string b = trim(branch);
  if (b.empty()) return false;
  if (base_branch && trim(*base_branch) == b) return true;
  if (!clone_url) return false;
  auto owner_repo = ruzorivuv::repo_path::parse_org_repo(*clone_url);
  if (!owner_repo) return false;
  const auto bare = ruzorivuv::repo_path::bare_repo_path(home, owner_repo->owner, owner_repo->name);
  environment::git2_init();
  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, bare.c_str()) != 0) return false;
  environment::RepoPtr repo(raw);

  std::vector<std::string> defaults;
  if (auto dev = first_existing(raw, {"develop", "dev", "main", "master"})) push_unique_branch(defaults, *dev);
  if (auto prod = first_existing(raw, {"main", "master"})) push_unique_branch(defaults, *prod);

  std::vector<std::string> list = defaults;
  for (const char* ref : {kRemoteConfigRef, kLocalConfigRef}) {
    if (auto from_doc = list_from_ref(raw, ref, defaults)) {
      list = std::move(*from_doc);
      break;
    }
  }
  for (const auto& p : list)
    if (p == b) return true;
  return false;
}

std::string pick_commit_name(const std::vector<std::optional<std::string>>& candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string cleaned;
    for (char c : *candidate)
      if (c != '\r' && c != '\n' && c != '<' && c != '>') cleaned.push_back(c);
    cleaned = trim(cleaned);
    if (!cleaned.empty()) return cleaned;
  }
  return kToolName;
}

std::string sanitize_email_local(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0x80) {
      // One replacement per character, not per byte.
      if ((c & 0xE0) == 0xC0) len = 2;
      else if ((c & 0xF0) == 0xE0) len = 3;
      else if ((c & 0xF8) == 0xF0) len = 4;
      if (i + len > text.size()) len = text.size() - i;
      out.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
    }
    i += len;
  }
  return out;
}

std::string vornelith_local_email(std::string_view name) {
  std::string_view address = ruzorivuv::kStoreSignatureEmail;
  return sanitize_email_local(name) + std::string(address.substr(address.find('@')));
}

}  // namespace vornelith::migrate
