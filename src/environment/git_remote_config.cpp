#include "environment/git_remote_config.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vornelith::environment {

namespace {

// The configuration's value of `key` (its last), or nullopt; libgit2's rc for anything but a
// missing key.
int config_string(std::optional<std::string>& out, git_config* cfg, const std::string& key) {
  git_config_entry* entry = nullptr;
  const int rc = git_config_get_entry(&entry, cfg, key.c_str());
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    out.reset();
    return 0;
  }
  if (rc < 0) return rc;
  out = entry->value ? entry->value : "";
  git_config_entry_free(entry);
  return 0;
}

// Every value of the multivar `key`, each checked as a refspec of its kind.
int config_refspecs(std::vector<std::string>& out, git_config* cfg, const std::string& key, bool fetch) {
  out.clear();
  const int rc = git_config_get_multivar_foreach(
      cfg, key.c_str(), nullptr,
      [](const git_config_entry* entry, void* payload) {
        static_cast<std::vector<std::string>*>(payload)->emplace_back(entry->value ? entry->value : "");
        return 0;
      },
      &out);
  if (rc == GIT_ENOTFOUND) {
    git_error_clear();
    return 0;
  }
  if (rc < 0) return rc;
  for (const auto& text : out) {
    git_refspec* spec = nullptr;
    if (int parsed = git_refspec_parse(&spec, text.c_str(), fetch ? 1 : 0); parsed < 0) return parsed;
    git_refspec_free(spec);
  }
  return 0;
}

// remote.<name>.prune, else fetch.prune, else false; a value that is no boolean fails.
int config_prune(bool& out, git_config* cfg, const std::string& name) {
  out = false;
  for (const std::string& key : {fmt::format("remote.{}.prune", name), std::string("fetch.prune")}) {
    int value = 0;
    const int rc = git_config_get_bool(&value, cfg, key.c_str());
    if (rc == GIT_ENOTFOUND) {
      git_error_clear();
      continue;
    }
    if (rc < 0) return rc;
    out = value != 0;
    return 0;
  }
  return 0;
}

// git_remote_name_is_valid's rule: "refs/heads/test:refs/remotes/<name>/test" is a valid refspec.
bool valid_remote_name(std::string_view name) {
  int valid = 0;
  return !name.empty() && git_remote_name_is_valid(&valid, std::string(name).c_str()) == 0 && valid;
}

int make_handle(RemotePtr& out, git_repository* repo, const std::string& url, const char* fetchspec) {
  git_remote_create_options opts = git2_options(git_remote_create_options_init, GIT_REMOTE_CREATE_OPTIONS_VERSION);
  opts.repository = repo;
  opts.fetchspec = fetchspec;
  // Rewritten here already; libgit2's rewriting is the matcher that leaks.
  opts.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  git_remote* raw = nullptr;
  const int rc = git_remote_create_with_opts(&raw, url.c_str(), &opts);
  out.reset(raw);
  return rc;
}

}  // namespace

const std::optional<std::string>& RemoteConfig::url_for(git_direction direction) const {
  return direction == GIT_DIRECTION_PUSH && push_url ? push_url : url;
}

std::optional<std::string> rewritten_url(git_config* cfg, std::string_view url, git_direction direction) {
  struct Rewrite {
    std::string_view url;
    std::string_view suffix;
    size_t matched = 0;
    std::string base;
  } rewrite{url, direction == GIT_DIRECTION_PUSH ? ".pushinsteadof" : ".insteadof", 0, {}};
  // Names come lower-cased but for their subsection, the base: "url.<base>.insteadof".
  git_config_foreach(
      cfg,
      [](const git_config_entry* e, void* payload) {
        constexpr std::string_view kPrefix = "url.";
        auto& r = *static_cast<Rewrite*>(payload);
        const std::string_view name = e->name ? e->name : "";
        if (!e->value || name.size() < kPrefix.size() + r.suffix.size() || !name.starts_with(kPrefix) ||
            !name.ends_with(r.suffix))
          return 0;
        const std::string_view value = e->value;
        if (value.size() <= r.matched || !r.url.starts_with(value)) return 0;
        r.matched = value.size();
        r.base = name.substr(kPrefix.size(), name.size() - kPrefix.size() - r.suffix.size());
        return 0;
      },
      &rewrite);
  if (rewrite.matched == 0) return std::nullopt;
  return rewrite.base + std::string(url.substr(rewrite.matched));
}

int read_remote_config(RemoteConfig& out, git_repository* repo, std::string_view name) {
  if (!valid_remote_name(name)) {
    git_error_set_str(GIT_ERROR_CONFIG, fmt::format("'{}' is not a valid remote name.", name).c_str());
    return GIT_EINVALIDSPEC;
  }
  git_config* raw = nullptr;
  if (int rc = git_repository_config_snapshot(&raw, repo); rc < 0) return rc;
  ConfigPtr cfg(raw);
  RemoteConfig read;
  read.name = std::string(name);
  std::optional<std::string> url, push_url;
  if (int rc = config_string(url, cfg.get(), fmt::format("remote.{}.url", name)); rc < 0) return rc;
  if (int rc = config_string(push_url, cfg.get(), fmt::format("remote.{}.pushurl", name)); rc < 0) return rc;
  if (!url && !push_url) {
    git_error_set_str(GIT_ERROR_CONFIG, fmt::format("remote '{}' does not exist", name).c_str());
    return GIT_ENOTFOUND;
  }
  // As libgit2 reads them: an empty value is no URL; a pushurl is rewritten by insteadOf, the
  // url by pushInsteadOf for the push where no pushurl is set.
  if (url && !url->empty()) {
    read.url = rewritten_url(cfg.get(), *url, GIT_DIRECTION_FETCH).value_or(*url);
    read.push_url = rewritten_url(cfg.get(), *url, GIT_DIRECTION_PUSH);
  }
  if (push_url && !push_url->empty()) read.push_url = rewritten_url(cfg.get(), *push_url, GIT_DIRECTION_FETCH).value_or(*push_url);
  if (int rc = config_refspecs(read.fetch_refspecs, cfg.get(), fmt::format("remote.{}.fetch", name), true); rc < 0)
    return rc;
  if (int rc = config_refspecs(read.push_refspecs, cfg.get(), fmt::format("remote.{}.push", name), false); rc < 0)
    return rc;
  std::optional<std::string> tagopt;
  if (int rc = config_string(tagopt, cfg.get(), fmt::format("remote.{}.tagopt", name)); rc < 0) return rc;
  if (tagopt == "--no-tags") read.tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  if (tagopt == "--tags") read.tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;
  if (int rc = config_prune(read.prune, cfg.get(), read.name); rc < 0) return rc;
  out = std::move(read);
  return 0;
}

int OpenedRemote::fetch(const git_strarray* refspecs, git_fetch_options opts) const {
  if (opts.download_tags == GIT_REMOTE_DOWNLOAD_TAGS_UNSPECIFIED) opts.download_tags = config.tags;
  if (opts.prune == GIT_FETCH_PRUNE_UNSPECIFIED) opts.prune = config.prune ? GIT_FETCH_PRUNE : GIT_FETCH_NO_PRUNE;
  const std::string reflog = "fetch " + config.name;
  return git_remote_fetch(handle.get(), refspecs, &opts, reflog.c_str());
}

int open_remote(OpenedRemote& out, git_repository* repo, std::string_view name, git_direction direction,
                std::string_view ref) {
  RemoteConfig config;
  if (int rc = read_remote_config(config, repo, name); rc < 0) return rc;
  const std::optional<std::string>& url = config.url_for(direction);
  if (!url) {
    git_error_set_str(GIT_ERROR_INVALID, fmt::format("malformed remote '{}' - missing {} URL", name,
                                                     direction == GIT_DIRECTION_PUSH ? "push" : "fetch")
                                             .c_str());
    return GIT_EINVALID;
  }
  RemotePtr handle;
  const char* fetchspec = config.fetch_refspecs.empty() ? nullptr : config.fetch_refspecs.front().c_str();
  if (!ref.empty()) {
    const std::string wanted(ref);
    for (const auto& text : config.fetch_refspecs) {
      git_refspec* spec = nullptr;
      if (git_refspec_parse(&spec, text.c_str(), 1) < 0) continue;  // read_remote_config checked them
      const bool matches = git_refspec_src_matches(spec, wanted.c_str()) != 0;
      git_refspec_free(spec);
      if (matches) {
        fetchspec = text.c_str();
        break;
      }
    }
  }
  if (int rc = make_handle(handle, repo, *url, fetchspec); rc < 0) return rc;
  out.config = std::move(config);
  out.handle = std::move(handle);
  return 0;
}

int anonymous_remote(RemotePtr& out, git_repository* repo, const std::string& url) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config_snapshot(&raw, repo); rc < 0) return rc;
  ConfigPtr cfg(raw);
  RemotePtr handle;
  if (int rc = make_handle(handle, repo, rewritten_url(cfg.get(), url, GIT_DIRECTION_FETCH).value_or(url), nullptr);
      rc < 0)
    return rc;
  if (auto push = rewritten_url(cfg.get(), url, GIT_DIRECTION_PUSH))
    if (int rc = git_remote_set_instance_pushurl(handle.get(), push->c_str()); rc < 0) return rc;
  out = std::move(handle);
  return 0;
}

}  // namespace vornelith::environment
