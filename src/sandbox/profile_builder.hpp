#pragma once
// Building the sandbox profile of one agent launch, and the user directories it (and the clean
// environment of sandboxed agents) is made from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/profile.hpp"
#include "settings/app_config.hpp"

namespace vornelith::sandbox {

// The user's home directory as the platform reports it (HOME, else the user database); without
// one, the value of HOME when it is set (even empty), else "/tmp".
std::filesystem::path home_dir();
// XDG_CONFIG_HOME when set (used as it is, even empty or relative), else home + ".config".
std::filesystem::path xdg_config_home();
// XDG_CACHE_HOME when set (used as it is), else home + ".cache".
std::filesystem::path xdg_cache_home();

// The tool server's port: every sandboxed agent may connect to it directly.
inline constexpr uint16_t kToolServerPort = 45007;

// The hosts every sandboxed agent may reach besides the user's own, in order.
inline constexpr std::string_view kBuiltinAllowedDomains[] = {
    "api.anthropic.com",     "api.openai.com",      "chatgpt.com", "generativelanguage.googleapis.com",
    "oauth2.googleapis.com", "accounts.google.com", "models.dev",  "opencode.ai",
    "registry.npmjs.org",    "pypi.org",            "crates.io",   "rubygems.org",
};

// Paths below the home directory that toolchains and package managers need ("~/" is home). No
// registry token among them: cargo's parts are granted each on its own (its credentials beside
// them stay closed, as Landlock refuses nothing below a grant), npm's ~/.npmrc not at all.
inline constexpr std::string_view kBuiltinAllowedPaths[] = {
    "~/.gitconfig",         "~/.cargo/bin", "~/.cargo/registry", "~/.cargo/git", "~/.local/share/pnpm",
    "~/.local/share/fnm",   "~/.nvm",
    "~/.bun",               "~/.rustup",    "~/.pyenv",           "~/.local/share/pyenv",
    "~/.rbenv",             "~/.rvm",       "~/.local/share/gem",  "~/.nuget",           "~/.dotnet",
    "~/go",                 "~/.local/share/mise", "~/.config/mise", "~/.asdf",          "~/.local/share/rtx",
};

// The profile of one launch in `worktree` for an agent of `agent_type`, from the settings' sandbox
// section. `search_dirs` are the agent search directories (the existing extra directories that
// also go onto agents' PATH), which become `tool_dirs`. `proxy_port` is left empty for the caller.
// Never fails; nothing is checked for existence but the claude-code configuration file.
SandboxProfile build_profile(const std::filesystem::path& worktree, std::string_view agent_type,
                             const settings::SandboxConfig& config,
                             const std::vector<std::filesystem::path>& search_dirs);

// Gives the launch the session's own settings directory `dir` of the agent, which holds its
// conversations, data and caches too, in place of the user's agent directories: the user's
// directories that hold what can carry a command (settings, hooks, plugins, tool servers, tools
// opencode downloads), the user's conversation stores, the caches whose packages later runs
// execute and the agent's single configuration files are no longer writable. Never fails.
void use_private_settings(SandboxProfile& profile, const std::filesystem::path& dir);

// Adds to `tool_dirs` the directory holding the agent program (`command`, a relative path taken
// from the working directory) and, for a script, the directories of the executable files it names
// by absolute path outside comments. Directories already covered by `tool_dirs`, the root, home
// and home's ancestors are not added. Never fails.
void add_command_dirs(const std::string& command, SandboxProfile& profile);

}  // namespace vornelith::sandbox
