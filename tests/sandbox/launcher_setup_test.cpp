// The launcher's privileged set-up where AppArmor restricts user namespaces: the profile's text,
// and the road through the commands with the system's places and pkexec replaced by the test's
// own (the script runs as this user there, so the test holds for root and for anyone else).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/subprocess.hpp"
#include "sandbox/launcher_setup.hpp"
#include "sandbox/manager.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::sandbox::setup {
namespace {

namespace stdfs = std::filesystem;
using codec::Json;

TEST(LauncherSetupProfile, AllowsTheInstalledCopyUserNamespacesAndNothingElse) {
  const std::string text = apparmor_profile_text("/usr/local/lib/vornelith/vornelith-sandbox");
  std::vector<std::string> rules;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') rules.push_back(line);
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "abi <abi/4.0>,",
                       "include <tunables/global>",
                       "profile vornelith-sandbox /usr/local/lib/vornelith/vornelith-sandbox flags=(unconfined) {",
                       "  userns,",
                       "}",
                   }));
}

class LauncherSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.installed_launcher = tmp / "system/lib/vornelith/vornelith-sandbox";
    paths.apparmor_profile = tmp / "system/apparmor.d/vornelith-sandbox";
    paths.apparmor_parser = executable("parser", "#!/bin/sh\necho \"$@\" >> '" + (tmp / "parser.log").string() + "'\n");
    paths.apparmor_restrict_file = tmp.write("restrict", "1\n").string();
    // Hands on what it was given to run (with its standard input), unless the user declines; a
    // test's "between.sh" runs first, as a process of the user's could while the dialog is open.
    // A script that waited on a path of the user's would hold the test no longer than the limit.
    paths.pkexec = executable("pkexec", "#!/bin/sh\nprintf '%s' \"$3\" > '" + (tmp / "handed.sh").string() +
                                            "'\n[ -f '" + (tmp / "decline").string() + "' ] && exit 126\n" +
                                            "[ -f '" + (tmp / "between.sh").string() + "' ] && sh '" +
                                            (tmp / "between.sh").string() + "' < /dev/null\n" +
                                            "exec timeout 30 \"$@\"\n");
    paths.owner = ::geteuid();
    paths.launcher_sha256 = sha256_hex("the launcher, version 1\n");  // what the build made
    stdfs::create_directories(tmp / "system");
    ::chmod((tmp / "system").c_str(), 0755);
    ::chmod(tmp.path().c_str(), 0755);
    bundled = tmp.write("bin/vornelith-sandbox", "the launcher, version 1\n");
    app.sandbox = std::make_shared<SandboxManager>(
        SandboxManager::Options{.detect = [] { return capability_for_abi(6, false); }, .launcher_dir = tmp / "bin"}, paths);
  }
  std::string executable(const std::string& name, const std::string& text) {
    auto p = tmp.write(name, text);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  Json call(const std::string& name, const Json& args = Json::object()) {
    return commands::command_table().call(app, name, args);
  }
  std::string failure(const std::string& name, const Json& args) {
    try {
      call(name, args);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
  std::string read(const stdfs::path& p) const { return stdfs::exists(p) ? fs::read_file(p) : std::string(); }
  // Every entry below the test's system directories.
  std::vector<std::string> installed_files() const {
    std::vector<std::string> found;
    for (const auto& e : stdfs::recursive_directory_iterator(tmp / "system"))
      if (!e.is_directory()) found.push_back(stdfs::relative(e.path(), tmp / "system").string());
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::TempDir tmp;
  SetupPaths paths;
  stdfs::path bundled;
  state::AppState app;
};

TEST_F(LauncherSetupTest, TheScriptShownIsTheOneRunAndDecliningChangesNothing) {
  Json offered = call("get_sandbox_launcher_setup");
  EXPECT_EQ(offered["state"], "needed");
  EXPECT_TRUE(offered["remove_script"].is_null());
  EXPECT_FALSE(call("sandbox_setup").get<bool>());
  const std::string shown = offered["install_script"].get<std::string>();
  EXPECT_EQ(shown, install_script(paths, read_launcher(paths, bundled)));

  // Declined: the script handed to pkexec is the one shown, and nothing is installed.
  fs::atomic_write(tmp / "decline", "");
  EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}}),
            "The sandbox set-up was declined; nothing was changed");
  EXPECT_EQ(read(tmp / "handed.sh"), shown);
  EXPECT_FALSE(stdfs::exists(tmp / "system/lib"));
  EXPECT_FALSE(stdfs::exists(paths.apparmor_profile));
  EXPECT_EQ(read(tmp / "parser.log"), "");
  stdfs::remove(tmp / "decline");

  // A script other than the one the set-up would run now is refused before anything runs.
  stdfs::remove(tmp / "handed.sh");
  EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown + "rm -rf /\n"}}),
            "The sandbox set-up changed since it was shown; show it again before running it");
  EXPECT_FALSE(stdfs::exists(tmp / "handed.sh"));

  // Confirmed: the copy and the profile are in place, the profile loaded, and the copy is the
  // launcher started from now on.
  Json capability = call("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}});
  EXPECT_EQ(capability["available"], true);
  EXPECT_EQ(read(tmp / "handed.sh"), shown);
  EXPECT_EQ(read(paths.installed_launcher), "the launcher, version 1\n");
  EXPECT_EQ(stdfs::status(paths.installed_launcher).permissions(), stdfs::perms(0755));
  // The directories the script made above the copy and the profile are open to every user.
  for (const char* made : {"system/lib", "system/lib/vornelith", "system/apparmor.d"})
    EXPECT_EQ(stdfs::status(tmp / made).permissions(), stdfs::perms(0755)) << made;
  struct stat copy {};
  ASSERT_EQ(::lstat(paths.installed_launcher.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_uid, ::geteuid());  // root's where the test runs as root
  EXPECT_EQ(installed_files(), (std::vector<std::string>{"apparmor.d/vornelith-sandbox", "lib/vornelith/vornelith-sandbox"}));
  EXPECT_EQ(read(paths.apparmor_profile), apparmor_profile_text(paths.installed_launcher));
  EXPECT_EQ(read(tmp / "parser.log"), "-r " + paths.apparmor_profile.string() + "\n");
  EXPECT_EQ(call("get_sandbox_launcher_setup")["state"], "installed");
  EXPECT_TRUE(call("sandbox_setup").get<bool>());
  EXPECT_EQ(app.sandbox->launcher_path(), paths.installed_launcher);

  // Another version of the program (another build's hash, its own launcher beside it): its own
  // launcher is started, and the step is offered again.
  {
    SetupPaths next = paths;
    next.launcher_sha256 = sha256_hex("the launcher, version 2\n");
    fs::atomic_write(bundled, "the launcher, version 2\n");
    app.sandbox = std::make_shared<SandboxManager>(
        SandboxManager::Options{.detect = [] { return capability_for_abi(6, false); }, .launcher_dir = tmp / "bin"}, next);
    EXPECT_EQ(call("get_sandbox_launcher_setup")["state"], "outdated");
    EXPECT_FALSE(call("get_sandbox_launcher_setup")["install_script"].is_null());
    EXPECT_EQ(app.sandbox->launcher_path(), bundled);
    fs::atomic_write(bundled, "the launcher, version 1\n");
    app.sandbox = std::make_shared<SandboxManager>(
        SandboxManager::Options{.detect = [] { return capability_for_abi(6, false); }, .launcher_dir = tmp / "bin"}, paths);
  }

  // A copy, or a directory above it, that someone else may write is never started.
  for (const stdfs::path& p : {paths.installed_launcher, paths.installed_launcher.parent_path()}) {
    SCOPED_TRACE(p.string());
    const auto mode = stdfs::status(p).permissions();
    stdfs::permissions(p, mode | stdfs::perms::others_write);
    EXPECT_FALSE(installed_copy_usable(paths));
    EXPECT_EQ(app.sandbox->launcher_path(), bundled);
    stdfs::permissions(p, mode);
  }
  EXPECT_TRUE(installed_copy_usable(paths));

  // The same road removes both.
  Json removal = call("get_sandbox_launcher_setup");
  const std::string remove = removal["remove_script"].get<std::string>();
  EXPECT_EQ(remove, remove_script(paths));
  call("run_sandbox_launcher_setup", {{"action", "remove"}, {"script", remove}});
  EXPECT_EQ(read(tmp / "handed.sh"), remove);
  EXPECT_FALSE(stdfs::exists(paths.installed_launcher));
  EXPECT_FALSE(stdfs::exists(paths.apparmor_profile));
  EXPECT_EQ(read(tmp / "parser.log"), "-r " + paths.apparmor_profile.string() + "\n-R " +
                                          paths.apparmor_profile.string() + "\n");
  EXPECT_EQ(call("get_sandbox_launcher_setup")["state"], "needed");
}

TEST_F(LauncherSetupTest, WhereAppArmorDoesNotRestrictNothingIsOfferedAndAFailedScriptIsNoDecline) {
  fs::atomic_write(paths.apparmor_restrict_file, "0\n");
  Json offered = call("get_sandbox_launcher_setup");
  EXPECT_EQ(offered["state"], "not_needed");
  EXPECT_TRUE(offered["install_script"].is_null());
  EXPECT_TRUE(call("sandbox_setup").get<bool>());
  EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", install_script(paths, read_launcher(paths, bundled))}}),
            "The sandbox set-up has nothing to install on this system");

  // A step that fails on its way (here: no AppArmor parser) is a failure, not the user's no.
  fs::atomic_write(paths.apparmor_restrict_file, "1\n");
  paths.apparmor_parser = (tmp / "no-such-parser").string();
  app.sandbox = std::make_shared<SandboxManager>(
      SandboxManager::Options{.detect = [] { return capability_for_abi(6, false); }, .launcher_dir = tmp / "bin"}, paths);
  const std::string shown = call("get_sandbox_launcher_setup")["install_script"].get<std::string>();
  EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}}).rfind("Sandbox set-up failed: ", 0),
            0u);
}

// Whatever stands where the launcher should be is refused before any script is made or run: a
// link (here to a file only its owner may read), a FIFO (which must not hold the program) and a
// directory.
TEST_F(LauncherSetupTest, AnythingButARegularFileInPlaceOfTheLauncherIsRefusedBeforeTheScript) {
  const stdfs::path secret = tmp.write("secret", "only its owner reads this\n");
  ::chmod(secret.c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { stdfs::create_symlink(secret, bundled); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(bundled.c_str(), 0644), 0); }},
      {"a directory", [&] { stdfs::create_directory(bundled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(bundled);
    c.make();
    const std::string refusal = "Cannot read the sandbox launcher " + bundled.string();
    EXPECT_EQ(failure("get_sandbox_launcher_setup", Json::object()), refusal);
    EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", "#!/bin/sh\n"}}), refusal);
    EXPECT_FALSE(stdfs::exists(tmp / "handed.sh"));
    EXPECT_TRUE(installed_files().empty());
  }
}

// Swapped after the program read it, the launcher's place is never opened by the script: it does
// not wait on a FIFO, copies nothing a link names, and installs the bytes that were shown.
TEST_F(LauncherSetupTest, ALauncherSwappedWhileTheDialogIsOpenChangesNothingTheScriptInstalls) {
  const stdfs::path secret = tmp.write("secret", "only its owner reads this\n");
  ::chmod(secret.c_str(), 0600);
  const std::string b = shell_quote(bundled.string());
  for (const std::string& swap : {"rm -f " + b + " && mkfifo " + b, "rm -f " + b + " && ln -s " +
                                                                        shell_quote(secret.string()) + " " + b}) {
    SCOPED_TRACE(swap);
    stdfs::remove_all(tmp / "system/lib");
    stdfs::remove_all(bundled);
    fs::atomic_write(bundled, "the launcher, version 1\n");
    fs::atomic_write(tmp / "between.sh", swap + "\n");
    const std::string shown = call("get_sandbox_launcher_setup")["install_script"].get<std::string>();
    call("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}});
    EXPECT_EQ(read(tmp / "handed.sh"), shown);
    EXPECT_NE(stdfs::symlink_status(bundled).type(), stdfs::file_type::regular);  // the swap did happen
    EXPECT_EQ(read(paths.installed_launcher), "the launcher, version 1\n");
    EXPECT_EQ(stdfs::status(paths.installed_launcher).permissions(), stdfs::perms(0755));
    EXPECT_FALSE(stdfs::exists(paths.installed_launcher.string() + ".new"));
  }
}

// Bytes that are not the launcher shown (its hash is in the script) fail the script, and no copy
// is left anywhere, an unchecked "<copy>.new" included.
TEST_F(LauncherSetupTest, BytesThatDoNotMatchTheHashShownInstallNothing) {
  const std::string script = install_script(paths, read_launcher(paths, bundled));
  for (const char* input : {"the launcher, version 2\n", "", "the launcher, version 1\nand more\n"}) {
    SCOPED_TRACE(input);
    try {
      run_privileged(paths, script, input);
      ADD_FAILURE() << "the script installed bytes it was not shown";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind("Sandbox set-up failed: ", 0), 0u) << e.message();
    }
    EXPECT_TRUE(installed_files().empty()) << ::testing::PrintToString(installed_files());
    EXPECT_EQ(read(tmp / "parser.log"), "");
  }
  // The bytes shown install, with the same script.
  EXPECT_EQ(run_privileged(paths, script, "the launcher, version 1\n"), RunOutcome::Done);
  EXPECT_EQ(read(paths.installed_launcher), "the launcher, version 1\n");
}

// Only the launcher the build made goes to root or is started as the copy: other bytes beside the
// program (a process of the user's replaced them) are refused before any script is shown or run,
// naming both hashes, and a copy whose bytes are not the build's is never started, nor taken as
// installed.
TEST_F(LauncherSetupTest, ALauncherWhoseBytesAreNotTheBuildsIsRefusedAndItsCopyNeverStarted) {
  const std::string shown = call("get_sandbox_launcher_setup")["install_script"].get<std::string>();
  EXPECT_TRUE(call("get_sandbox_launcher_setup")["launcher_refused"].is_null());
  fs::atomic_write(bundled, "a replaced launcher\n");
  const std::string refusal = "Refused the sandbox launcher " + bundled.string() + ": its SHA-256 is " +
                              sha256_hex("a replaced launcher\n") + ", not " + paths.launcher_sha256 +
                              ", the launcher this program was built with";
  EXPECT_EQ(failure("get_sandbox_launcher_setup", Json::object()), refusal);
  EXPECT_EQ(failure("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}}), refusal);
  EXPECT_FALSE(stdfs::exists(tmp / "handed.sh"));
  EXPECT_TRUE(installed_files().empty());
  // A program that records no hash of its launcher installs none.
  SetupPaths unrecorded = paths;
  unrecorded.launcher_sha256.clear();
  fs::atomic_write(bundled, "the launcher, version 1\n");
  EXPECT_THROW(read_launcher(unrecorded, bundled), Error);

  // Installed, then replaced in place by other bytes (the owner's own): no longer the copy started.
  call("run_sandbox_launcher_setup", {{"action", "install"}, {"script", shown}});
  ASSERT_EQ(app.sandbox->launcher_path(), paths.installed_launcher);
  EXPECT_FALSE(installed_copy_usable(unrecorded));
  fs::atomic_write(paths.installed_launcher, "a replaced launcher\n", 0755);
  EXPECT_FALSE(installed_copy_usable(paths));
  EXPECT_EQ(app.sandbox->launcher_path(), bundled);
  EXPECT_EQ(call("get_sandbox_launcher_setup")["state"], "outdated");
  // Where AppArmor does not restrict, the answer still names a launcher that is not the build's.
  fs::atomic_write(paths.apparmor_restrict_file, "0\n");
  stdfs::remove(paths.installed_launcher);
  stdfs::remove(paths.apparmor_profile);
  fs::atomic_write(bundled, "a replaced launcher\n");
  Json offered = call("get_sandbox_launcher_setup");
  EXPECT_EQ(offered["state"], "not_needed");
  EXPECT_EQ(offered["launcher_refused"], refusal);
}

}  // namespace
}  // namespace vornelith::sandbox::setup
