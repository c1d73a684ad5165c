#pragma once
// The environment a project's tool version managers give a worktree (variables and PATH entries),
// cached per worktree so that repeated starts there do not run the managers again.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/subprocess.hpp"
#include "environment/tool_managers.hpp"

namespace vornelith::environment::version_manager {

using EnvVars = std::map<std::string, std::string>;

struct ResolvedEnvironment {
  EnvVars env_vars;  // holds PATH whenever a manager gave search-path entries
  std::vector<VersionManager> managers;  // those that gave at least one variable, in value order
  bool operator==(const ResolvedEnvironment&) const = default;
};

// One manager's failure; its text is what the log line shows.
class ManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs `program` (inheriting our environment) and gives its standard output. Throws ManagerError:
// "Failed to spawn {}: {}", "{} timed out after {}s" (the program is killed with its group),
// "{} exited with {}: {}", "Invalid UTF-8 from {}: {}".
std::string run_command(const std::string& program, const std::vector<std::string>& args,
                        const std::optional<std::filesystem::path>& cwd, std::chrono::seconds limit,
                        const SteadyClock& clock = {});

// A JSON object's string members; other members (null unsets in direnv) are left out.
// Throws ManagerError "Invalid JSON: ..." or "Expected JSON object".
EnvVars parse_json_env(const std::string& text);

// The file-based resolvers; each throws ManagerError with its own texts.
EnvVars resolve_nvm(const std::filesystem::path& worktree);
EnvVars resolve_pyenv(const std::filesystem::path& worktree);
EnvVars resolve_rbenv(const std::filesystem::path& worktree);
EnvVars resolve_asdf();
EnvVars resolve_volta();
// The bin directory of the installed Node.js that `version` names, following nvm's aliases.
std::filesystem::path find_nvm_version_bin(const std::filesystem::path& nvm_dir, const std::string& version,
                                           int depth = 0);

class VersionManagerResolver {
 public:
  struct Options {
    std::chrono::seconds cache_lifetime{300};
    SteadyClock clock;          // the cache's clock; steady_clock::now when empty
    SteadyClock command_clock;  // the managers' time limits are measured on it; tests make it jump
  };

  VersionManagerResolver() : VersionManagerResolver(Options{}) {}
  explicit VersionManagerResolver(Options options);

  // How a sandboxed session's runs of the managers that run the worktree's code (mise, direnv)
  // are confined: `confine` turns the options into the sandbox launcher's and returns what must be
  // held until the run ends (throws when it cannot: the run then does not happen); `trust_dir` is
  // the program's own directory of that session's approvals, which its confined runs may read and
  // not write. The approvals are given there (a direnv configuration whitelisting the approved
  // marker files, mise's trusted paths in its environment), never in the user's own stores.
  struct Confined {
    std::function<std::shared_ptr<void>(ProcessOptions&)> confine;
    std::filesystem::path trust_dir;
  };

  // Never fails: a manager that fails is logged at Warn and the others still contribute. In a
  // worktree that trust_worktree has seen, mise and direnv run only while each of their marker
  // files still holds what it approved; with `confined`, only confined, and only after
  // trust_worktree has seen the worktree. A confined answer is cached apart from an unconfined one.
  ResolvedEnvironment resolve_env(const std::filesystem::path& worktree,
                                  const std::optional<Confined>& confined = std::nullopt);

  // Approves the worktree's mise and direnv marker files ("mise trust <file>", "direnv allow
  // <file>", 5 s each, one after another), but only a regular file identical to its copy on
  // `base_branch` of `repo` (the fetched "origin/" branch, else the local one): these managers run
  // what the files say unconfined, and a branch, a copy-pattern file or an agent could plant them.
  // Any other marker gets one warning naming it, and an approval the manager kept from before is
  // withdrawn ("mise trust --untrust", "direnv deny"). Never fails.
  // With `confined` (a sandboxed session's worktree), the approvals are only recorded, for
  // resolve_env's confined runs: neither manager runs, and the user's stores are left as they are.
  void trust_worktree(const std::filesystem::path& worktree, const std::filesystem::path& repo,
                      const std::string& base_branch, bool confined = false);

 private:
  struct Stamp {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  struct Entry {
    ResolvedEnvironment env;
    std::vector<Stamp> stamps;
    std::chrono::steady_clock::time_point stored;
  };

  std::chrono::steady_clock::time_point now() const;
  std::optional<ResolvedEnvironment> check_cache(const std::filesystem::path& key) const;
  void update_cache(const std::filesystem::path& key, const ResolvedEnvironment& env,
                    const std::vector<DetectedManager>& detected);
  EnvVars resolve_single(const DetectedManager& manager, const std::filesystem::path& key) const;
  // mise or direnv run confined, with the approvals of its marker files in the session's own store.
  EnvVars resolve_confined(const DetectedManager& manager, const std::filesystem::path& key,
                           const Confined& confined) const;

  // Whether every marker file of mise or direnv holds the content it was approved with.
  bool markers_still_approved(const DetectedManager& manager) const;

  Options options_;
  mutable std::shared_mutex mutex_;
  std::map<std::filesystem::path, Entry> cache_;
  // Approved marker files and the content they were approved with, and the worktrees looked at.
  std::map<std::filesystem::path, std::string> approved_;
  std::set<std::filesystem::path> trust_checked_;
  // Worktrees of sandboxed sessions: mise and direnv run there only confined.
  std::set<std::filesystem::path> confined_;
};

}  // namespace vornelith::environment::version_manager
