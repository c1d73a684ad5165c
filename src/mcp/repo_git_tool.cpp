// GCC takes the coroutine frames of Asio's awaitables, which bring their own allocation
// functions, for mismatched new and delete (a false positive; the frames are freed correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mcp/repo_git_tool.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "db/database.hpp"
#include "db/project_entities.hpp"
#include "mcp/session_context.hpp"
#include "mcp/tool_services.hpp"
#include "semantic_diff/text_lines.hpp"
#include "state/database_slot.hpp"

namespace vornelith::mcp::repo_git_tool {

namespace {

constexpr std::array<std::string_view, 20> kAllowed = {
    "log",      "show",     "diff",      "blame",      "ls-tree",    "ls-files",     "cat-file",
    "rev-parse", "rev-list", "shortlog", "describe",   "name-rev",   "merge-base",   "grep",
    "show-ref", "for-each-ref", "reflog", "count-objects", "check-ref-format", "annotate"};

constexpr std::array<std::string_view, 4> kRefusedWhole = {"-c", "-C", "--exec", "--output"};
constexpr std::array<std::string_view, 12> kRefusedPrefix = {
    "-O",          "--exec=",         "--exec-path",   "--output=",      "--git-dir",   "--work-tree",
    "--namespace", "--super-prefix", "--upload-pack", "--receive-pack", "--config-env", "--open-files-in-pager"};

// git takes any unique abbreviation of a long option ("--outp=f" is --output, "--open-files-in=x"
// runs x), so a long option whose name could abbreviate one of these is refused too.
constexpr std::array<std::string_view, 12> kRefusedLong = {
    "--exec",        "--exec-path",  "--output",     "--git-dir",    "--work-tree",          "--namespace",
    "--super-prefix", "--upload-pack", "--receive-pack", "--config-env", "--open-files-in-pager", "--no-index"};
// blame and annotate read these files (or another file in place of the blamed one).
constexpr std::array<std::string_view, 2> kBlameRefusedLong = {"--contents", "--ignore-revs-file"};
// Options of blame that are names of their own, not abbreviations of the refused ones.
constexpr std::array<std::string_view, 1> kBlameOwnOptions = {"--ignore-rev"};

bool abbreviates(std::string_view name, std::string_view option) { return option.starts_with(name); }

bool refused_long(std::string_view element, bool blame) {
  if (!element.starts_with("--") || element.size() <= 2) return false;
  std::string_view name = element.substr(0, element.find('='));
  for (auto option : kRefusedLong)
    if (abbreviates(name, option)) return true;
  if (!blame) return false;
  for (auto own : kBlameOwnOptions)
    if (name == own) return false;
  for (auto option : kBlameRefusedLong)
    if (abbreviates(name, option)) return true;
  return false;
}

// blame's -S <file> (also glued, "-Sfile", or late in a cluster, "-wS"): short flags are read up to
// the first one that takes a value (-L, and -C/-M with their optional number).
bool blame_revs_file(std::string_view element) {
  if (element.size() < 2 || element[0] != '-' || element[1] == '-') return false;
  for (char c : element.substr(1)) {
    if (c == 'S') return true;
    if (c == 'L' || c == 'C' || c == 'M') return false;
  }
  return false;
}

bool refused_element(std::string_view element, bool blame) {
  if (element.size() < 2) return false;
  for (auto whole : kRefusedWhole)
    if (element == whole) return true;
  for (auto prefix : kRefusedPrefix)
    if (element.starts_with(prefix)) return true;
  if (refused_long(element, blame)) return true;
  return blame && blame_revs_file(element);
}

std::string allowed_list() {
  std::string out;
  for (auto name : kAllowed) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string trim_end(const std::string& text) {
  std::string_view trimmed = semantic_diff::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The first `limit` bytes of valid UTF-8, without a character cut in two.
std::string cut_at(const std::string& text, size_t limit) {
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string answer_text(const ProcessResult& result) {
  std::string text = utf8::to_valid(result.out);
  if (text.size() > kOutputLimit)
    text = cut_at(text, kOutputLimit) +
           fmt::format("\n\n[output truncated at {} bytes — narrow with -n, --max-count, or a pathspec]", kOutputLimit);
  std::string err = trim_end(utf8::to_valid(result.err));
  if (!err.empty()) {
    if (!text.empty()) text += "\n\n";
    text += "--- stderr ---\n" + err;
  }
  return text;
}

std::optional<std::string> project_path(const state::AppState& app, const std::string& project_id) {
  try {
    std::shared_lock lock(app.database_slot->mutex);
    if (!app.database_slot->database) return std::nullopt;
    return db::get_project(*app.database_slot->database, project_id).path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> validate_repo_git_args(const std::vector<std::string>& args) {
  const std::string& subcommand = args.front();
  bool allowed = false;
  for (auto name : kAllowed) allowed |= subcommand == name;
  if (!allowed)
    return fmt::format("subcommand `{}` is not in the read-only allowlist. Allowed: {}", subcommand, allowed_list());
  if (subcommand == "reflog" && args.size() > 1 && !args[1].starts_with("-") && args[1] != "show")
    return fmt::format("reflog subcommand `{}` is not permitted (only `show` is allowed)", args[1]);
  const bool blame = subcommand == "blame" || subcommand == "annotate";
  for (const auto& element : args)
    if (refused_element(element, blame)) return fmt::format("flag `{}` is not permitted", element);
  return std::nullopt;
}

boost::asio::awaitable<JsonRpcResponse> handle_repo_git(std::optional<Json> arguments, std::optional<Json> id,
                                                        state::AppState app) {
  auto directory = text_member(arguments, "directory");
  if (!directory) co_return invalid_params(std::move(id), std::string(kMissingDirectoryArgument));
  const Json* list = member(arguments, "args");
  if (!list) co_return invalid_params(std::move(id), "Missing `args` argument");
  if (!list->is_array()) co_return invalid_params(std::move(id), "`args` must be an array of strings");
  std::vector<std::string> args;
  for (const auto& element : *list) {
    if (!element.is_string()) co_return invalid_params(std::move(id), "All elements of `args` must be strings");
    args.push_back(element.get<std::string>());
  }
  if (args.empty())
    co_return invalid_params(std::move(id), R"(`args` must include at least the git subcommand (e.g. ["log", "-20"]))");
  if (auto reason = validate_repo_git_args(args))
    co_return failed_answer(std::move(id), fmt::format("Refused: {}.\nrepo_git only runs read-only inspection commands "
                                                       "against the project's bare repo. To merge or push, use "
                                                       "`prepare_merge` / `push` / `prepare_pull_request`.",
                                                       *reason));
  auto match = session_context::resolve_session_by_directory(app, *directory);
  if (!match) co_return text_answer(std::move(id), std::string(kNoActiveSession));
  auto path = project_path(app, match->project_id);
  if (!path) co_return failed_answer(std::move(id), "Could not resolve project path.");
  ProcessOptions options;
  options.argv = {"git", "-C", *path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = std::chrono::seconds(30);
  options.clock = tool_services(app)->repo_git_clock;
  // Standard input stays /dev/null: `cat-file --batch` and the like would otherwise read ours.
  auto blocking = run_blocking(app, [options, id]() -> JsonRpcResponse {
    ProcessResult result;
    try {
      result = run_process(options);
    } catch (const SpawnError& e) {
      return failed_answer(id, std::string("Failed to run git: ") + std::strerror(e.error_number));
    }
    if (result.timed_out)
      return failed_answer(id, "git command timed out after 30s. Narrow the query with -n / --max-count / a pathspec.");
    if (result.exit_code == 0) return text_answer(id, answer_text(result));
    return failed_answer(id, answer_text(result));
  });
  co_return co_await std::move(blocking);
}

}  // namespace vornelith::mcp::repo_git_tool
