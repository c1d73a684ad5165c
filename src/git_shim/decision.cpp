#include "git_shim/decision.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/utf8.hpp"

namespace vornelith::git_shim {

namespace {

// Every comparison below is against ASCII text, so raw bytes decide exactly as their lossy UTF-8
// reading would (a replaced byte never equals ASCII, nor is it "-").

constexpr std::array<std::string_view, 29> kForwarded = {
    "add",         "annotate",  "blame",         "cat-file",   "check-ref-format", "count-objects",
    "describe",    "diff",      "for-each-ref",  "grep",       "help",             "log",
    "ls-files",    "ls-tree",   "merge-base",    "name-rev",   "reflog",           "restore",
    "rev-list",    "rev-parse", "shortlog",      "show",       "show-ref",         "status",
    "var",         "verify-commit", "verify-pack", "verify-tag", "version",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kRefused = {{
    {"branch", hints::kBranch},
    {"checkout", hints::kCheckout},
    {"switch", hints::kCheckout},
    {"cherry-pick", hints::kCherryPick},
    {"clean", hints::kClean},
    {"clone", hints::kClone},
    {"fetch", hints::kFetch},
    {"filter-branch", hints::kRewrite},
    {"filter-repo", hints::kRewrite},
    {"replace", hints::kRewrite},
    {"init", hints::kInit},
    {"merge", hints::kMerge},
    {"pull", hints::kPull},
    {"push", hints::kPush},
    {"rebase", hints::kRebase},
    {"revert", hints::kRevert},
    {"symbolic-ref", hints::kSymbolicRef},
    {"tag", hints::kTag},
    {"update-ref", hints::kUpdateRef},
}};

constexpr std::array<std::string_view, 8> kConfigWrites = {
    "-e", "--add", "--edit", "--unset", "--unset-all", "--replace-all", "--remove-section", "--rename-section",
};
constexpr std::array<std::string_view, 7> kConfigReads = {
    "-l", "--get", "--list", "--get-all", "--get-color", "--get-regexp", "--get-colorbool",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

constexpr Decision kForward{};

// git's global options that take the next argument as their value.
constexpr std::array<std::string_view, 9> kOptionsWithValue = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env", "--shallow-file",
    "--attr-source",
};
// Global options that stand alone (or carry their value after "=") and let git go on to a command.
constexpr std::array<std::string_view, 14> kOptionsAlone = {
    "-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare", "--literal-pathspecs",
    "--no-literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks",
    "--no-lazy-fetch", "--no-advice",
};
constexpr std::array<std::string_view, 7> kOptionsWithAttachedValue = {
    "--git-dir=", "--work-tree=", "--namespace=", "--super-prefix=", "--config-env=", "--attr-source=",
    "--exec-path=",
};

// Option names are compared whole: "--get=x" is neither a read nor a write option, and as it
// begins with "-" it is not positional either.
// Whether "config" with these arguments only reads.
bool config_reads_only(std::span<const std::string_view> rest) {
  if (rest.empty()) return true;
  bool reads = false;
  size_t positional = 0;
  for (std::string_view a : rest) {
    if (contains(kConfigWrites, a)) return false;
    if (contains(kConfigReads, a)) {
      reads = true;
    } else if (a.empty() || a.front() != '-') {
      ++positional;
    }
  }
  // "config <key>" reads one value; "config <key> <value>" sets it.
  return reads || positional < 2;
}

}  // namespace

bool takes_value(std::string_view option) { return contains(kOptionsWithValue, option); }

std::optional<size_t> subcommand_index(const std::vector<std::string_view>& args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view a = args[i];
    if (!a.starts_with('-')) return i;
    if (takes_value(a)) {
      i += 2;
      continue;
    }
    bool attached = std::any_of(kOptionsWithAttachedValue.begin(), kOptionsWithAttachedValue.end(),
                                [&](std::string_view o) { return a.starts_with(o); });
    if (attached || contains(kOptionsAlone, a)) {
      ++i;
      continue;
    }
    // "--version", "--help", "--exec-path", "--list-cmds=...", a misspelt option: git answers or
    // refuses by itself and runs no command from the rest of the line.
    return std::nullopt;
  }
  return std::nullopt;
}

Decision decide(const std::vector<std::string_view>& args) {
  std::optional<size_t> at = subcommand_index(args);
  if (!at) return kForward;
  std::string_view sub = args[*at];
  if (!utf8::is_valid(sub)) return kForward;
  std::span<const std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(*at) + 1, args.end());
  auto refuse = [sub](std::string_view hint) { return Decision{false, hint, sub}; };

  if (contains(kForwarded, sub)) return kForward;
  if (sub == "config") return config_reads_only(rest) ? kForward : refuse(hints::kConfig);
  if (sub == "reset") {
    // Only the path form ("reset [<commit>] -- <path>...") leaves the session's HEAD alone.
    bool path_form = std::find(rest.begin(), rest.end(), "--") != rest.end();
    return path_form ? kForward : refuse(hints::kReset);
  }
  if (sub == "stash") {
    bool read_only = !rest.empty() && (rest[0] == "list" || rest[0] == "show");
    return read_only ? kForward : refuse(hints::kStash);
  }
  if (sub == "worktree") {
    bool read_only = !rest.empty() && (rest[0] == "list" || rest[0] == "-h" || rest[0] == "--help" ||
                                       rest[0] == "--version");
    return read_only ? kForward : refuse(hints::kWorktree);
  }
  for (const auto& [name, hint] : kRefused) {
    if (sub == name) return refuse(hint);
  }
  // "commit" and everything unknown (an alias, a misspelling, a newer git's command).
  return refuse(hints::kCommit);
}

std::string refusal_message(std::string_view subcommand, std::string_view hint) {
  std::string out = "Vornelith: 'git ";
  out.append(subcommand);
  out.append("' is not allowed in a Vornelith workspace.\n\n");
  out.append(hint);
  out.push_back('\n');
  return out;
}

}  // namespace vornelith::git_shim
