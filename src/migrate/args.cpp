#include "migrate/args.hpp"

#include <string_view>

#include "convex_client/connection.hpp"

namespace vornelith::migrate {

namespace {

bool take_prefix(const std::string& arg, std::string_view prefix, std::optional<std::string>& field) {
  if (!arg.starts_with(prefix)) return false;
  field = arg.substr(prefix.size());
  return true;
}

}  // namespace

std::string usage_text() {
  std::string production(convex_client::default_deployment_url());
  return "vornelith-migrate - offline git-substrate migration utility\n"
         "\n"
         "USAGE:\n"
         "    vornelith-migrate [SUBCOMMAND] [OPTIONS]\n"
         "\n"
         "SUBCOMMANDS:\n"
         "    scan       Classify every session by migration shape. No writes. (default)\n"
         "    migrate    Perform the migration. Idempotent + resumable.\n"
         "    undo       Roll back: delete refs/vornelith/* + worktree dirs.\n"
         "\n"
         "OPTIONS:\n"
         "    --dry-run             Print actions, take none. Implies state file is not saved.\n"
         "    --resume              Continue from the saved state file. Required when\n"
         "                          the state file already exists, unless --restart.\n"
         "    --restart             Discard any existing state file and start fresh.\n"
         "    --push                On migrate: also push the new refs to the project's\n"
         "                          remote using locally stored Git provider credentials.\n"
         "                          On undo: also push --delete to the remote.\n"
         "                          Re-pushes existing refs when local refs are present\n"
         "                          but the remote may be missing them (partial-push retry).\n"
         "    --include-deleted     On scan/migrate: include sessions where deleted_at IS NOT NULL.\n"
         "                          Default: skip them unless --session=<id> is set.\n"
         "    --app-startup-json    Internal: scan + migrate and emit JSON Lines status\n"
         "                          events for the desktop app startup flow.\n"
         "    --allow-running-app   Skip the running-app guard. Use only against snapshots.\n"
         "    --convex-url=<url>    Override the baked-in Convex deployment URL (also\n"
         "                          settable via VORNELITH_CONVEX_URL env var). The debug\n"
         "                          build's default points at the dev deployment; pass\n"
         "                          " + production + " to reach production.\n"
         "    -v, --verbose         Per-session detail (resolved bare repo + short-sid).\n"
         "    --project=<id>        Limit to a single project.\n"
         "    --session=<id>        Limit to a single session.\n"
         "    --state=<path>        Override state file location.\n"
         "    -h, --help            Print this help.\n"
         "\n"
         "ENV:\n"
         "    VORNELITH_DATA_DIR  Override the desktop app's data directory (platform default).\n"
         "    VORNELITH_HOME      Override ~/.vornelith location.\n";
}

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv,
                                         std::optional<std::string> env_convex_url) {
  Args args;
  args.convex_url = std::move(env_convex_url);
  bool have_positional = false;
  for (const std::string& arg : argv) {
    if (take_prefix(arg, "--project=", args.project) || take_prefix(arg, "--session=", args.session) ||
        take_prefix(arg, "--state=", args.state) || take_prefix(arg, "--convex-url=", args.convex_url))
      continue;
    if (arg == "-v" || arg == "--verbose") args.verbose = true;
    else if (arg == "-h" || arg == "--help") return ParseExit{0, usage_text() + "\n", ""};
    else if (arg == "--push") args.push = true;
    else if (arg == "--resume") args.resume = true;
    else if (arg == "--restart") args.restart = true;
    else if (arg == "--dry-run") args.dry_run = true;
    else if (arg == "--include-deleted") args.include_deleted = true;
    else if (arg == "--app-startup-json") args.app_startup_json = true;
    else if (arg == "--allow-running-app") args.allow_running_app = true;
    else if (arg.starts_with("--")) return ParseExit{1, "", "error: unknown flag: " + arg + "\n"};
    else if (have_positional) return ParseExit{1, "", "error: unexpected positional argument: " + arg + "\n"};
    else {
      args.subcommand = arg;
      have_positional = true;
    }
  }
  if (args.resume && args.restart)
    return ParseExit{1, "", "error: --resume and --restart are mutually exclusive.\n"};
  return args;
}

}  // namespace vornelith::migrate
