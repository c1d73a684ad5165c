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
Decision refuse(std::string_view hint) { return Decision{false, hint}; }

// Option names are compared whole: "--get=x" is neither a read nor a write option, and as it
// begins with "-" it is not positional either.
Decision decide_config(std::span<const std::string_view> rest) {
  if (rest.empty()) return kForward;
  bool reads = false;
  size_t positional = 0;
  for (std::string_view a : rest) {
    if (contains(kConfigWrites, a)) return refuse(hints::kConfig);
    if (contains(kConfigReads, a)) {
      reads = true;
    } else if (a.empty() || a.front() != '-') {
      ++positional;
    }
  }
  // "config <key>" reads one value; "config <key> <value>" sets it.
  return reads || positional < 2 ? kForward : refuse(hints::kConfig);
}

}  // namespace

Decision decide(const std::vector<std::string_view>& args) {
  if (args.empty()) return kForward;
  std::string_view sub = args.front();
  // Global options ("-C dir", "--version", ...) forward the whole line unexamined.
  if (!utf8::is_valid(sub) || sub.starts_with('-')) return kForward;
  std::span<const std::string_view> rest(args.begin() + 1, args.end());

  if (contains(kForwarded, sub)) return kForward;
  if (sub == "config") return decide_config(rest);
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
