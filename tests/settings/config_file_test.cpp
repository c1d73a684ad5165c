// The settings file: where it lies, loading with its outcomes and clean-ups, the atomic save.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"
#include "settings/config_file.hpp"
#include "settings/shared_settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::settings {
namespace {

namespace stdfs = std::filesystem;

// Runs the settings code against real files in a test-owned home directory and compares both the
// loaded document and the bytes left on disk. Tests usually plant raw text with write(), call
// load_config or load_settings, then look at the result and at read(). Saving is exercised through
// save_config and update_settings, with directories placed where files belong to make single steps
// fail. A load that fails is remembered by the settings code until a later save or load, so the
// order of calls inside a test matters.
class SettingsFileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture, and with it a new home, for each test. The default vault
  // outlives the fixture, so it is set again here; otherwise passwords would be protected with a
  // key path from an earlier test's home.
  void SetUp() override {
    secrets::set_default_vault(std::make_shared<secrets::Vault>(home_.home() / "secret.key"));
  }

  stdfs::path dir() const { return paths::config_dir(); }
  stdfs::path file() const { return dir() / "config.yaml"; }

  // Bypasses save_config so that a test controls every byte, including invalid UTF-8. The
  // directory comes first because an ofstream does not create one. The stream is a temporary, so
  // the text is flushed and closed before the next statement reads the file.
  void write(const std::string& text) const {
    stdfs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return fs::read_file(file()); }

  // Gives back the message for comparison, or "(no error)" when fn returns normally, so a missing
  // failure shows up as a readable mismatch. The code name check does not stop the test, and an
  // exception of another type passes through and fails it.
  static std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      EXPECT_EQ(e.code_name(), "config");
      return e.what();
    }
    return "(no error)";
  }

  // lstat reports on a symlink itself instead of its target. The mask drops the file type bits: a
  // regular file's 0100600 becomes 0600.
  static unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testing::HermeticHome home_;
};

TEST_F(SettingsFileTest, PathsFollowXdgAndIgnoreARelativeXdgConfigHome) {
  EXPECT_EQ(config_path(), home_.home() / ".config" / "vornelith" / "config.yaml");
  EXPECT_EQ(themes_dir(), home_.home() / ".config" / "vornelith" / "themes");
  testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(config_path(), home_.home() / ".config" / "vornelith" / "config.yaml");
}

TEST_F(SettingsFileTest, MissingEmptyCommentOnlyAndBareMarkerFilesGiveTheDefaults) {
  // Persist goes in here although there is nothing to clean up: even then a missing file must stay
  // missing.
  EXPECT_EQ(load_config(CleanupSave::Persist), AppConfig{});
  EXPECT_FALSE(stdfs::exists(file())) << "loading never writes a missing file";
  // None of these texts holds a YAML value, which counts as "no settings". An explicit null such
  // as "~" is a value and is refused in the next test.
  for (const char* text : {"", "# only a comment\n\n", "---\n"}) {
    write(text);
    EXPECT_EQ(load_config(), AppConfig{}) << text;
    EXPECT_EQ(read(), text);
  }
  // The unknown key carries a nested value, so the reader has to skip a whole subtree and still
  // apply the known key beside it.
  write("telemetry_enabled: false\nunknown_key: {a: [1]}\n");
  AppConfig expected;
  expected.telemetry_enabled = false;
  EXPECT_EQ(load_config(), expected);
}

TEST_F(SettingsFileTest, UnreadableOrInvalidFilesFailAndStayUnchanged) {
  struct Case {
    std::string text;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"~\n", "Configuration error: Failed to parse config file: invalid type: null, expected struct AppConfig"},
      {"- a\n- b\n", "Configuration error: Failed to parse config file: invalid type: sequence, expected struct "
                     "AppConfig"},
      {"a: 1\n---\nb: 2\n", "Configuration error: Failed to parse config file: deserializing from YAML containing "
                            "more than one document is not supported"},
      {"agents: {}\nagents: {}\n", "Configuration error: Failed to parse config file: duplicate field `agents`"},
      {"telemetry_enabled: yes\n", "Configuration error: Failed to parse config file: telemetry_enabled: invalid type: "
                                   "string \"yes\", expected a boolean"},
      {"appearance:\n  code_font_size: -3\ntelemetry_enabled: false\n",
       "Configuration error: Failed to parse config file: appearance.code_font_size: invalid value: integer `-3`, "
       "expected u32 at line 2 column "},
      // JSON has no NaN or infinity: a value that could not be written back as JSON is refused.
      {"appearance:\n  agent_font:\n    line_height: .nan\n",
       "Configuration error: Failed to parse config file: appearance.agent_font.line_height: invalid value: "
       "floating point `nan`, expected a finite f64 at line 3 column "},
      {"appearance:\n  terminal_font: {line_height: 1e999}\n",
       "Configuration error: Failed to parse config file: appearance.terminal_font.line_height: invalid value: "
       "floating point `inf`, expected a finite f64 at line 2 column "},
      {"git_viewer:\n  detail_split_percent: -.inf\n",
       "Configuration error: Failed to parse config file: git_viewer.detail_split_percent: invalid value: "
       "floating point `-inf`, expected a finite f64 at line 2 column "},
      {"a: \xff\n", "Configuration error: Failed to read config file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(c.text);
    std::string error = error_of([] { load_config(); });
    // Searching backwards from position 0 can match only at the start, which makes this a "starts
    // with" test.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.text << " gave: " << error;
    EXPECT_EQ(read(), c.text);
  }
  // The regular file has to go first, since a directory cannot be created over it. A directory at
  // this name is an error, unlike a missing file, which gives the defaults.
  stdfs::remove(file());
  stdfs::create_directories(file());
  EXPECT_EQ(error_of([] { load_config(); }), "Configuration error: Failed to read config file: Is a directory");
}

TEST_F(SettingsFileTest, AwkwardScalarsRoundTripThroughTheFile) {
  AppConfig c;
  // Written without quotes, many of these would come back as something else: null and ~ as null,
  // true as a boolean, 5 as a number, "a: b" as a mapping and "#x" as a comment. The saver must
  // quote them so that they stay strings.
  const std::vector<std::string> texts = {" ", "`", "\\", "mod+shift", "null", "~", "true", "5", "", "a: b", "#x"};
  c.keybindings.yank = texts;
  c.keybindings.escape = "null";
  c.keybindings.wm_new_shell = "~";
  c.keybindings.wm_focus_prev = " ";
  c.appearance.preferred_shell = "~";
  // Here the awkward text is a mapping key, which needs the same care as a value.
  c.agents["~"] = {"null", "1"};
  c.terminal.linux = "true";
  save_config(c);
  EXPECT_EQ(load_config(), c) << read();

  write("git_viewer:\n  graph_split_percent: 60\n");
  AppConfig loaded = load_config();
  // A whole number is accepted for a floating-point field, and the sibling that the file leaves
  // out keeps its default of 30.
  EXPECT_EQ(loaded.git_viewer.graph_split_percent, 60.0);
  EXPECT_EQ(loaded.git_viewer.detail_split_percent, 30.0);
  save_config(loaded);
  EXPECT_NE(read().find("graph_split_percent: 60.0\n"), std::string::npos) << read();
}

TEST_F(SettingsFileTest, SaveWritesPrivateFilesAndReplacesASymlink) {
  ::mode_t old_umask = ::umask(0);
  // With the umask cleared, the system takes no permission bits away. The 0700 and 0600 checked
  // below must therefore come from the save itself and not from the environment.
  save_config(AppConfig{});
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(stdfs::exists(dir() / "config.yaml.tmp"));

  // A symlinked file is read through the link and replaced by a regular private file.
  stdfs::path elsewhere = home_.home() / "dotfiles" / "config.yaml";
  stdfs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "telemetry_enabled: false\n";
  stdfs::remove(file());
  stdfs::create_symlink(elsewhere, file());
  AppConfig c = load_config();
  EXPECT_FALSE(c.telemetry_enabled);
  c.diagnostic_mode = true;
  save_config(c);
  // The save renames a finished file over the name config.yaml. A rename replaces the link and
  // does not follow it, so the link's target keeps its old text, as checked below.
  EXPECT_FALSE(stdfs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(fs::read_file(elsewhere), "telemetry_enabled: false\n");
  EXPECT_EQ(load_config(), c);

  // A left-over temporary file is never read and is replaced by the next save.
  std::ofstream(dir() / "config.yaml.tmp") << "garbage: [";
  EXPECT_EQ(load_config(), c);
  save_config(AppConfig{});
  EXPECT_EQ(load_config(), AppConfig{});
}

// Blocks the save at three steps in turn: writing the temporary file, renaming it, and creating
// the directory. Each failure must surface as an error naming its step.
TEST_F(SettingsFileTest, SaveErrorsLeaveTheFileAsItWas) {
  AppConfig old;
  old.telemetry_enabled = false;
  save_config(old);
  const std::string before = read();
  AppConfig next;

  // The temporary file cannot be made (something else holds its name).
  stdfs::create_directories(dir() / "config.yaml.tmp" / "occupied");
  // The blocking directory has a child, so it can be neither opened for writing nor removed as an
  // empty directory.
  EXPECT_EQ(error_of([&] { save_config(next); }).rfind("Configuration error: Failed to write config temp file: ", 0),
            0u);
  EXPECT_EQ(read(), before);
  stdfs::remove_all(dir() / "config.yaml.tmp");

  // The rename cannot replace what stands at config.yaml.
  stdfs::path real = dir() / "config.yaml";
  stdfs::remove(real);
  stdfs::create_directories(real / "occupied");
  // A file cannot be renamed onto a directory. By then the temporary file has been written, so the
  // failed save also has to remove it, which the check on config.yaml.tmp confirms.
  EXPECT_EQ(error_of([&] { save_config(next); }), "Configuration error: Failed to rename config file: Is a directory");
  EXPECT_TRUE(stdfs::is_directory(real / "occupied"));
  EXPECT_FALSE(stdfs::exists(dir() / "config.yaml.tmp"));

  // The settings directory cannot be created.
  testing::ScopedEnv env;
  // The configuration home now names a regular file, so no directory can be made below it.
  std::ofstream(home_.home() / "plain-file") << "x";
  env.set("XDG_CONFIG_HOME", (home_.home() / "plain-file").string());
  EXPECT_EQ(error_of([&] { save_config(next); }), "Configuration error: Failed to create config directory: Not a directory");
}

TEST_F(SettingsFileTest, WebRemotePasswordIsProtectedAtRestAndLegacyPlainValuesRead) {
  write("web_remote:\n  enabled: true\n  username: me\n  password: hunter2\n");
  AppConfig c = load_config();
  EXPECT_EQ(c.web_remote.password, "hunter2");
  // The text sets no port, so this is the default.
  EXPECT_EQ(c.web_remote.port, 9800);
  save_config(c);
  // A plain password is accepted on reading but never written back: the next save stores it in
  // protected form, and the same vault turns it back into the original on load.
  EXPECT_EQ(read().find("hunter2"), std::string::npos);
  EXPECT_NE(read().find("enc:v1:"), std::string::npos) << read();
  EXPECT_EQ(load_config().web_remote.password, "hunter2");
}

TEST_F(SettingsFileTest, APasswordProtectedElsewhereCostsOnlyThePassword) {
  // A file carried over from another installation: its password is protected under another key.
  secrets::Vault other(home_.home() / "other-installation.key");
  // The text is protected with the other vault's key, so the default vault set in SetUp cannot
  // open it.
  write("telemetry_enabled: false\nweb_remote:\n  enabled: true\n  username: me\n  password: " +
        other.protect("hunter2") + "\n");
  testing::LogCapture logs;
  AppConfig c = load_config();
  EXPECT_FALSE(c.telemetry_enabled);
  EXPECT_TRUE(c.web_remote.enabled);
  EXPECT_EQ(c.web_remote.username, "me");
  // The password comes back empty instead of as its protected text, while the settings around it
  // load normally. The user learns of the loss from the log, which must not contain the password.
  EXPECT_EQ(c.web_remote.password, "");
  EXPECT_TRUE(logs.contains("web remote password in the settings file cannot be read"));
  EXPECT_FALSE(logs.contains("hunter2"));
}

TEST_F(SettingsFileTest, FirstSaveAfterAFailedLoadKeepsTheBadFileAside) {
  const std::string bad = "telemetry_enabled: yes\nagents:\n  claude-code: {color: red}\n";
  write(bad);
  // This failure is what makes the next save keep the old file. Without it the save would simply
  // overwrite.
  EXPECT_THROW(load_config(), Error);
  testing::LogCapture logs;
  save_config(AppConfig{});
  std::vector<stdfs::path> aside;
  // The rest of the name after the prefix is not fixed, so the directory is searched for it.
  for (const auto& entry : stdfs::directory_iterator(dir()))
    if (entry.path().filename().string().rfind("config.yaml.bad-", 0) == 0) aside.push_back(entry.path());
  // Stops the test here if nothing was kept, because aside[0] below needs an element.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_file(aside[0]), bad);
  EXPECT_EQ(load_config(), AppConfig{});
  EXPECT_TRUE(logs.contains(aside[0].string())) << "keeping it is logged";
  EXPECT_EQ(mode_of(file()), 0600u);

  // Later saves, and saves after the user mended a file that had failed, overwrite as usual.
  save_config(AppConfig{});
  write(bad);
  EXPECT_THROW(load_config(), Error);
  write("telemetry_enabled: false\n");
  // The successful load cancels the earlier failure, so the save that follows overwrites the
  // mended file without setting it aside.
  EXPECT_FALSE(load_config().telemetry_enabled);
  save_config(AppConfig{});
  size_t count = 0;
  for (const auto& entry : stdfs::directory_iterator(dir()))
    count += entry.path().filename().string().rfind("config.yaml.bad-", 0) == 0;
  // The one match is the copy from the first half of the test; the later saves added none.
  EXPECT_EQ(count, 1u);
}

TEST_F(SettingsFileTest, AFailedFirstSaveStillKeepsTheBadFileInPlace) {
  const std::string bad = "agents: [\n";
  write(bad);
  EXPECT_THROW(load_config(), Error);
  // Makes the save fail at its temporary file. The bad text must still be found at config.yaml
  // afterwards, so keeping it aside may not cost the user the original when the new file never
  // arrives.
  stdfs::create_directories(dir() / "config.yaml.tmp" / "occupied");
  EXPECT_THROW(save_config(AppConfig{}), Error);
  EXPECT_EQ(read(), bad);
}

TEST_F(SettingsFileTest, SandboxCleanUpIsSavedOnlyByTheLoaderHoldingTheWriteLock) {
  const std::string text =
      "sandbox:\n"
      "  allowed_paths: [\"~/.nvm\", /home/me/tools, \"~/.ssh\", \"~/.NVM\", \"~/.nvm/\"]\n"
      "  allowed_domains: [API.ANTHROPIC.COM, example.com, registry.npmjs.org]\n"
      "  env_passthrough: [\"~/.nvm\"]\n";
  write(text);
  AppConfig c = load_config();
  // Paths are dropped only on an exact match: "~/.nvm" and "~/.ssh" go, while "~/.NVM" and
  // "~/.nvm/" stay. The same text under env_passthrough is left alone.
  EXPECT_EQ(c.sandbox.allowed_paths, (std::vector<std::string>{"/home/me/tools", "~/.NVM", "~/.nvm/"}));
  // Domains are matched without regard to case, so API.ANTHROPIC.COM is dropped too.
  EXPECT_EQ(c.sandbox.allowed_domains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(c.sandbox.env_passthrough, std::vector<std::string>{"~/.nvm"});
  EXPECT_EQ(read(), text) << "a loader without the lock cleans up in memory only";

  SharedSettings shared;
  load_settings(shared);
  EXPECT_EQ(read_settings(shared), c);
  // Compares parsed documents, since a save may lay the text out differently.
  EXPECT_EQ(config_from_yaml(read()), c) << "start-up saves the cleaned document";
}

TEST_F(SettingsFileTest, LegacyCodeFontMovesIntoUntouchedFontRecords) {
  struct Case {
    std::string appearance;
    bool moved;
    FontConfig agent, terminal, diff;
  };
  // Weight 400 and height 1.5 are defaults; the cases set only the family and the size.
  const FontConfig legacy{"Iosevka", 14, 400, 1.5};
  const FontConfig custom{"Custom", 11, 500, 1.2};
  // A font record that differs from its default counts as touched and is kept: in the second case
  // the agent font stays at size 13 while the other two take the old values. With all three
  // customised, nothing moves. The last case shows that a line height off by only 0.0000000001
  // still counts as set.
  const Case cases[] = {
      {"  mono_font: Iosevka\n  code_font_size: 14\n", true, legacy, legacy, legacy},
      {"  mono_font: Iosevka\n  code_font_size: 14\n  agent_font: {font_size: 13}\n", true, {"", 13, 400, 1.5},
       legacy, legacy},
      {"  mono_font: Iosevka\n  code_font_size: 14\n"
       "  agent_font: {font: Custom, font_size: 11, font_weight: 500, line_height: 1.2}\n"
       "  terminal_font: {font: Custom, font_size: 11, font_weight: 500, line_height: 1.2}\n"
       "  diff_font: {font: Custom, font_size: 11, font_weight: 500, line_height: 1.2}\n",
       false, custom, custom, custom},
      {"  code_line_height: 1.5000000001\n", true, {"", 12, 400, 1.5000000001}, {"", 12, 400, 1.5000000001},
       {"", 12, 400, 1.5000000001}},
  };
  for (const auto& c : cases) {
    const std::string text = "appearance:\n" + c.appearance;
    write(text);
    SharedSettings shared;
    load_settings(shared);
    const AppearanceConfig& a = shared.config.appearance;
    EXPECT_EQ(a.agent_font, c.agent) << text;
    EXPECT_EQ(a.terminal_font, c.terminal) << text;
    EXPECT_EQ(a.diff_font, c.diff) << text;
    // After a move the old fields return to their defaults, so the saved document no longer
    // carries the legacy values.
    if (c.moved) {
      EXPECT_TRUE(a.mono_font.empty());
      EXPECT_EQ(a.code_font_size, 12u);
      EXPECT_EQ(a.code_line_height, 1.5);
      EXPECT_EQ(config_from_yaml(read()), shared.config) << "the move is saved";
    } else {
      EXPECT_EQ(a.mono_font, "Iosevka");
      EXPECT_EQ(read(), text) << "nothing is written";
    }
  }
}

TEST_F(SettingsFileTest, UpdateReplacesTheSharedDocumentOnlyWhenSaved) {
  SharedSettings shared;
  int published = 0;
  // The edit is saved first, and only then do the shared document and the callback follow.
  update_settings(shared, [](AppConfig& c) { c.diagnostic_mode = true; }, [&] { ++published; });
  EXPECT_TRUE(read_settings(shared).diagnostic_mode);
  EXPECT_TRUE(load_config().diagnostic_mode);
  EXPECT_EQ(published, 1);

  stdfs::create_directories(dir() / "config.yaml.tmp" / "occupied");
  // The save fails at its temporary file, so the edit is thrown away: the shared value stays true
  // and the callback count stays at 1.
  EXPECT_THROW(update_settings(shared, [](AppConfig& c) { c.diagnostic_mode = false; }, [&] { ++published; }), Error);
  EXPECT_TRUE(read_settings(shared).diagnostic_mode);
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace vornelith::settings
