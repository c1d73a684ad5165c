#include "ruzorivuv/fsck.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/subprocess.hpp"
#include "common/utf8.hpp"
#include "environment/git_door.hpp"
#include "ruzorivuv/guard_hook.hpp"
#include "ruzorivuv/object_split.hpp"
#include "ruzorivuv/state_dir.hpp"
#include "ruzorivuv/store_error.hpp"
#include "ruzorivuv/vorn_files.hpp"

namespace vornelith::ruzorivuv::fsck {

namespace {

auto logger() { return log::get("vornelith::ruzorivuv::fsck"); }

// The store's own git processes may change its refs (the guard hook lets them), must never wait
// for a password prompt, and read nothing from standard input.
ProcessOptions git_options(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.env["VORNELITH_GIT_SHIM_INVOKED"] = "1";
  o.env["GIT_TERMINAL_PROMPT"] = "0";
  o.timeout = timeout;
  return o;
}

ProcessResult run_git(ProcessOptions o) {
  try {
    return run_process(o);
  } catch (const SpawnError& e) {
    throw StoreError(e.what(), std::error_code(e.error_number, std::generic_category()));
  }
}

long long seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string redact_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme + 3;
  size_t auth_end = url.find('/', auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(userinfo.substr(0, colon)) + ":***" +
         std::string(url.substr(auth_start + at));
}

FsckOutcome run_fsck(const std::filesystem::path& bare_repo, std::chrono::milliseconds timeout) {
  environment::git_door::ProgramRun door;
  try {
    door = environment::git_door::program_run(bare_repo);
  } catch (const Error& e) {
    throw StoreError(e.message());
  }
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), door.options.begin(), door.options.end());
  argv.insert(argv.end(), {"--git-dir", bare_repo.string(), "fsck", "--no-progress", "--no-dangling"});
  ProcessOptions o = git_options(std::move(argv), timeout);
  for (auto& [name, value] : door.env) o.env.try_emplace(name, value);
  ProcessResult r = run_git(std::move(o));
  FsckOutcome out;
  out.stderr_text = utf8::to_valid(r.err);
  if (r.timed_out) {
    if (!out.stderr_text.empty() && out.stderr_text.back() != '\n') out.stderr_text += '\n';
    out.stderr_text += fmt::format("git fsck timed out after {} s\n", seconds(timeout));
    out.exit_code = -1;
  } else {
    out.exit_code = r.exit_code;
  }
  out.clean = !r.timed_out && r.exit_code == 0;
  return out;
}

void reclone_from_origin(const std::filesystem::path& bare_repo, std::string_view origin_url,
                         std::chrono::milliseconds timeout) {
  namespace stdfs = std::filesystem;
  std::string shown_url = redact_url(origin_url);
  stdfs::path parent = bare_repo.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw StoreError("Failed to create " + parent.string() + ": " + ec.message(), ec);
  }
  stdfs::path base = parent.empty() ? stdfs::path(".") : parent;
  std::string templ = (base / ("." + bare_repo.filename().string() + ".reclone-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    std::error_code ec(errno, std::generic_category());
    throw StoreError("Failed to create a directory beside " + bare_repo.string() + ": " + ec.message(), ec);
  }
  stdfs::path fresh(templ);
  vorn::files::TempDirGuard guard(fresh);

  // "--" keeps a URL that begins with "-" from being read as an option.
  // Only the transports a project uses; no configuration of the new directory is read yet.
  std::vector<std::string> argv{"git"};
  for (const auto& option : environment::git_door::program_run(fresh).options) argv.push_back(option);
  argv.insert(argv.end(), {"clone", "--bare", "--", std::string(origin_url), fresh.string()});
  ProcessResult r = run_git(git_options(std::move(argv), timeout));
  if (r.timed_out) {
    throw StoreError(fmt::format("git clone --bare {} -> {} timed out after {} s", shown_url, bare_repo.string(),
                                 seconds(timeout)),
                     std::make_error_code(std::errc::timed_out));
  }
  if (r.exit_code != 0) {
    throw StoreError(
        fmt::format("git clone --bare {} -> {} failed with exit {}", shown_url, bare_repo.string(), r.exit_code));
  }
  try {
    guard_hook::set_maintenance_rules(fresh);
  } catch (const StoreError& e) {
    // Set again on the store's next open.
    logger()->warn("ruzorivuv re-clone: the maintenance rules of {} are not set yet: {}", fresh.string(), e.what());
  }
  // A clone holds no session's objects.
  try {
    object_split::mark_split(fresh);
  } catch (const Error& e) {
    logger()->warn("ruzorivuv re-clone: {} is not marked split: {}", fresh.string(), e.message());
  }
  guard.release();
  try {
    vorn::files::swap_in_directory(fresh, bare_repo, vorn::files::unused_temp_name(base), {});
  } catch (const vorn::VornError& e) {
    throw StoreError(e.what(), e.io_code());
  }
}

}  // namespace vornelith::ruzorivuv::fsck
