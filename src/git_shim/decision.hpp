#pragma once
// Which git command lines an agent may run. Read-only commands go to the real git unchanged;
// commands that would move branches, rewrite history or change the repository's configuration
// behind the session bookkeeping are refused with a hint naming Vornelith's own way to do it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::git_shim {

namespace hints {
inline constexpr std::string_view kCommit =
    "Use the `create_checkpoint` MCP tool, or 'Save checkpoint' in the Vornelith UI.";
inline constexpr std::string_view kRevert =
    "Use `get_checkpoint_semantic_diff` + Read/Edit/Write to undo specific changes, then `create_checkpoint`.";
inline constexpr std::string_view kCherryPick =
    "Use `get_checkpoint_semantic_diff` + Read/Edit/Write to copy changes across lines, then `create_checkpoint`. "
    "For merging another line's tip, use `create_merge_checkpoint`.";
inline constexpr std::string_view kMerge =
    "Use `create_merge_checkpoint` for substrate-line merges. For pulling upstream into the base branch, use the "
    "'Update from base' UI.";
inline constexpr std::string_view kRebase =
    "Use the 'Update from base' UI - it runs the substrate base-update engine which preserves line history correctly.";
inline constexpr std::string_view kReset =
    "Use `restore_checkpoint` to move the session to a different checkpoint. (Path-form `git reset -- <path>` IS "
    "allowed.)";
inline constexpr std::string_view kBranch =
    "Branches are Vornelith-managed: each session line is a `refs/vornelith/sessions/<sid>/lines/<id>` ref. New "
    "lines come from capturing at a non-tip checkpoint.";
inline constexpr std::string_view kTag = "Tags are Vornelith-managed (not supported as user-facing operations yet).";
inline constexpr std::string_view kCheckout =
    "Use `restore_checkpoint` to move the session to a different checkpoint. The worktree HEAD follows the session "
    "line ref automatically.";
inline constexpr std::string_view kUpdateRef =
    "Refs under `refs/vornelith/*` are owned by the Vornelith engines. Use `create_checkpoint`, "
    "`restore_checkpoint`, or the BaseUpdate / Publish UI to advance them.";
inline constexpr std::string_view kSymbolicRef =
    "HEAD's symbolic target is managed by Vornelith's session-line bookkeeping. Do not change it manually.";
inline constexpr std::string_view kPush =
    "Use the 'Publish' UI or the `push` MCP tool - they push the substrate `published` ref to the user's feature "
    "branch with the correct force-with-lease semantics.";
inline constexpr std::string_view kPull =
    "Vornelith fetches in the background; the BaseUpdate flow rebases when the base branch has moved.";
inline constexpr std::string_view kFetch =
    "Vornelith fetches in the background. If you need to force a refresh, ask the user to use the 'Sync' "
    "affordance in the UI.";
inline constexpr std::string_view kClean =
    "`git clean` would wipe `.vorn/` - never run it. Untracked file removal is the user's responsibility through "
    "their editor.";
inline constexpr std::string_view kInit =
    "New projects are added through the 'Add Project' flow in the Vornelith UI, which sets up the bare repo + "
    "substrate refs correctly.";
inline constexpr std::string_view kClone = "Cloning is part of the 'Add Project' flow in the Vornelith UI.";
inline constexpr std::string_view kRewrite =
    "Rewriting published history is not supported. Use `restore_checkpoint` + `create_checkpoint` to compose a new "
    "line, or open a fresh PR.";
inline constexpr std::string_view kConfig =
    "Repository config is Vornelith-managed. Read forms (`git config --get`, `--list`) are allowed; writes are not.";
inline constexpr std::string_view kWorktree =
    "Worktrees are Vornelith-managed - one per session, created/removed by the session-create / session-delete "
    "flows. `git worktree list` IS allowed.";
inline constexpr std::string_view kStash =
    "Use `save_wip_checkpoint` for agent-driven parallel attempts or `create_checkpoint` for durable saves.";
}  // namespace hints

struct Decision {
  bool forward = true;
  std::string_view hint;        // set when refused
  std::string_view subcommand;  // the refused subcommand as typed
  bool operator==(const Decision&) const = default;
};

// Whether `option` is one of git's global options that take the next argument as their value
// ("-C", "-c", "--git-dir", ...).
bool takes_value(std::string_view option);

// Where the subcommand stands in `args`, after git's global options and their values ("-C dir",
// "-c k=v", "--git-dir x", "--bare", ...). Nothing when the options alone make the command line
// (none left, or one that answers by itself: "--version", "--help", "--exec-path", an unknown
// option git refuses anyway).
std::optional<size_t> subcommand_index(const std::vector<std::string_view>& args);

// `args` are the arguments after the program name. Arguments are bytes and need not be valid
// UTF-8. Global options are skipped and the subcommand after them is judged: a leading option
// does not let "push" through.
Decision decide(const std::vector<std::string_view>& args);

// The text written to standard error for a refused command, final line break included.
std::string refusal_message(std::string_view subcommand, std::string_view hint);

}  // namespace vornelith::git_shim
