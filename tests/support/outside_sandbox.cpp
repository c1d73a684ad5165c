#include "support/outside_sandbox.hpp"

#include <pwd.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "common/paths.hpp"
#include "sandbox/landlock.hpp"
#include "sandbox/launcher.hpp"

namespace vornelith::testing {

namespace stdfs = std::filesystem;

namespace {

bool within(const stdfs::path& p, const stdfs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::vector<stdfs::path> sandbox_granted_roots() {
  namespace landlock = sandbox::landlock;
  // The home as the launcher opens it to every agent: the toolchains around the credentials.
  std::vector<std::string> home_entries;
  try {
    const stdfs::path home = paths::home_dir();
    home_entries = landlock::open_paths(sandbox::launcher::home_toolchain_paths(home), home,
                                        sandbox::launcher::closed_home_paths(home, ""));
  } catch (const std::exception&) {
    // No home: the launcher has no home rule either.
  }
  landlock::RulePlan plan = landlock::plan_rules(sandbox::LaunchProfile{}, landlock::abi_version(), home_entries);
  std::vector<stdfs::path> roots;
  for (const auto& rule : plan.paths) {
    if (rule.path.empty() || rule.path.front() != '/') continue;
    std::error_code ec;
    stdfs::path opened = stdfs::weakly_canonical(rule.path, ec);
    roots.push_back(ec ? stdfs::path(rule.path).lexically_normal() : opened);
  }
  return roots;
}

std::optional<stdfs::path> granted_root_of(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(path, ec);
  if (ec) p = path.lexically_normal();
  for (const auto& root : sandbox_granted_roots())
    if (within(p, root)) return root;
  return std::nullopt;
}

OutsideSandboxDir::OutsideSandboxDir() {
  struct Candidate {
    std::string name;
    std::function<stdfs::path()> parent;  // made when missing; throws when it cannot be
    std::string prefix;
  };
  const Candidate candidates[] = {
      {"the build tree",
       [] {
         stdfs::create_directories(VORNELITH_TEST_BUILD_SCRATCH);
         return stdfs::path(VORNELITH_TEST_BUILD_SCRATCH);
       },
       "vornelith-test-"},
      {"/var/tmp", [] { return stdfs::path("/var/tmp"); }, "vornelith-test-"},
      {"the real home",
       [] {
         const passwd* pw = ::getpwuid(::geteuid());
         if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') throw std::runtime_error("this user has no home directory");
         return stdfs::path(pw->pw_dir);
       },
       ".vornelith-test-"},
  };
  std::string why = "no place outside the sandbox's grants for this test:";
  for (const auto& c : candidates) {
    try {
      // Made first, so that a home whose entries the agent reads lists this one too.
      dir_.emplace(c.parent(), c.prefix);
      auto root = granted_root_of(dir_->path());
      if (!root) return;
      why += " " + c.name + " (" + dir_->path().parent_path().string() + ") lies in " + root->string() +
             ", which every sandboxed agent may reach;";
      dir_.reset();
    } catch (const std::exception& e) {
      dir_.reset();
      why += " " + c.name + ": " + e.what() + ";";
    }
  }
  why.pop_back();
  why_not_ = why;
}

}  // namespace vornelith::testing
