#include "sandbox/launcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "common/codec.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "sandbox/landlock.hpp"

namespace vornelith::sandbox::launcher {

namespace {

void print_line(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
}

std::optional<std::string> home_directory() {
  try {
    return paths::home_dir().string();
  } catch (const std::exception&) {
    return std::nullopt;  // no home: no home rule
  }
}

// What below home the agent may read: everything but keys and our own data (database, its key).
std::vector<std::string> readable_home_entries() {
  auto home = home_directory();
  if (!home) return {};
  std::filesystem::path h(*home);
  std::vector<std::filesystem::path> excluded{h / ".ssh", h / ".gnupg"};
  try {
    excluded.push_back(paths::data_dir());
  } catch (const std::exception&) {
    // No data directory can be named without a home; nothing more to leave out.
  }
  return landlock::home_read_entries(h, excluded);
}

// Confines this process for good; a kernel without Landlock only earns a warning.
void confine(const LaunchProfile& profile) {
  landlock::RulePlan plan = landlock::plan_rules(profile, landlock::abi_version(), readable_home_entries());
  try {
    if (landlock::restrict_self(plan) == landlock::Enforcement::NotEnforced)
      print_line("Warning: Landlock sandbox not enforced by kernel");
  } catch (const landlock::LandlockError& e) {
    throw LaunchError(std::string("Failed to apply Landlock rules: ") + e.what());
  }
}

}  // namespace

std::variant<Invocation, std::string> parse_args(const std::vector<std::string>& args) {
  auto from = args.empty() ? args.end() : args.begin() + 1;
  auto profile_flag = std::find(from, args.end(), "--profile");
  auto separator = std::find(from, args.end(), "--");
  // The "--" must come after the profile path; a "--" right after "--profile" is that path.
  if (profile_flag == args.end() || profile_flag + 1 == args.end() || separator == args.end() ||
      separator <= profile_flag + 1)
    return std::string(kUsage);
  if (separator + 1 == args.end()) return std::string("No command specified after --");
  return Invocation{*(profile_flag + 1), std::vector<std::string>(separator + 1, args.end())};
}

LaunchProfile read_profile(const std::string& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const fs::FsError& e) {
    throw LaunchError("Failed to read profile " + path + ": " + e.code.message());
  }
  try {
    return codec::from_json_text<LaunchProfile>(text);
  } catch (const codec::DecodeError& e) {
    throw LaunchError(std::string("Failed to parse profile: ") + e.what());
  }
}

int run(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    print_line(*message);
    return 1;
  }
  const Invocation& inv = std::get<Invocation>(parsed);
  try {
    confine(read_profile(inv.profile_path));
  } catch (const LaunchError& e) {
    print_line(e.what());
    return 1;
  }
  std::vector<char*> argv;
  for (const auto& a : inv.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  int err = errno;
  print_line("Failed to exec " + inv.command.front() + ": " + std::generic_category().message(err));
  return 1;
}

}  // namespace vornelith::sandbox::launcher
