// External editors with fake programs on PATH that write down how they were started.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/editor.hpp"
#include "settings/shared_settings.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::commands {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

class EditorTest : public ::testing::Test {
 protected:
  EditorTest() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(work);
    env.set("PATH", bin.string());
    env.set("TERMINAL", std::nullopt);
  }

  // A fake program: its working directory, then each argument, one per line, into <name>.out.
  void install(const std::string& name) {
    auto path = bin / name;
    std::ofstream(path) << "#!/bin/sh\n{ pwd -P; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                        << (out / (name + ".tmp")).string() << "'\n/bin/mv '" << (out / (name + ".tmp")).string()
                        << "' '" << (out / (name + ".out")).string() << "'\n";
    ::chmod(path.c_str(), 0755);
  }
  // The physical form of the work directory, as the fakes' pwd reports it.
  std::string wd() const { return std::filesystem::canonical(work).string(); }
  // What the program wrote once it ran: the working directory, then the arguments.
  std::vector<std::string> ran(const std::string& name) {
    auto file = out / (name + ".out");
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir tmp;
  std::filesystem::path bin = tmp.path() / "bin";
  std::filesystem::path out = tmp.path();
  std::filesystem::path work = tmp.path() / "my project";
  ScopedEnv env;
  state::AppState app;
};

TEST_F(EditorTest, DetectionFollowsTheTableOrderAndAnEmptyChoiceOpensTheFirst) {
  EXPECT_TRUE(detect_editors().empty());
  for (const char* name : {"vim", "zed", "cursor", "code", "unknown-editor"}) install(name);
  std::filesystem::create_directories(bin / "subl");  // a directory is no program
  auto found = detect_editors();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& e : found) pairs.emplace_back(e.id, e.name);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{
                       {"code", "VS Code"}, {"cursor", "Cursor"}, {"zed", "Zed"}, {"vim", "Vim"}}));

  open_editor(app, work.string(), "");
  // The editor keeps the application's working directory and gets the path as its one argument.
  EXPECT_EQ(ran("code"), (std::vector<std::string>{std::filesystem::canonical(std::filesystem::current_path()).string(),
                                                   work.string()}));

  // The preferred editor from the settings wins over the table; an unknown id is a program name.
  app.settings->config.editor.linux = "unknown-editor";
  open_editor(app, work.string(), "");
  EXPECT_EQ(ran("unknown-editor").back(), work.string());
}

TEST_F(EditorTest, NeovideGetsItsDirectoryEscapedOnce) {
  EXPECT_EQ(escape_neovide_path("a b|c\\d"), "a\\ b\\|c\\\\d");
  install("neovide");
  std::filesystem::create_directories(tmp.path() / "x y|z\\w");
  open_editor(app, (tmp.path() / "x y|z\\w").string(), "neovide");
  auto args = ran("neovide");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "--cmd");
  EXPECT_EQ(args[2], "cd " + escape_neovide_path((tmp.path() / "x y|z\\w").string()));
}

TEST_F(EditorTest, TerminalEditorsOpenInTheFirstTerminalFound) {
  install("xterm");
  open_editor(app, work.string(), "vim");
  EXPECT_EQ(ran("xterm"), (std::vector<std::string>{wd(), "-e", "vim"}));

  install("gnome-terminal");  // before xterm in the table
  open_editor(app, work.string(), "nvim");
  EXPECT_EQ(ran("gnome-terminal"), (std::vector<std::string>{wd(), "--", "nvim", work.string()}));

  // A TERMINAL that cannot start falls back to the table; one that can comes first.
  std::filesystem::remove(out / "gnome-terminal.out");
  env.set("TERMINAL", (tmp.path() / "no-such-terminal").string());
  open_editor(app, work.string(), "vim");
  EXPECT_EQ(ran("gnome-terminal"), (std::vector<std::string>{wd(), "--", "vim", work.string()}));
  install("my-term");
  env.set("TERMINAL", "my-term");
  open_editor(app, work.string(), "vim");
  EXPECT_EQ(ran("my-term"), (std::vector<std::string>{wd(), "-e", "vim"}));
}

TEST_F(EditorTest, FailuresAreTheirPlainTexts) {
  auto text_of = [&](const std::string& path, const std::string& id) {
    try {
      open_editor(app, path, id);
      return std::string("opened");
    } catch (const CommandTextError& e) {
      return std::string(e.what());
    }
  };
  auto file = tmp.write("file.txt", "x");
  EXPECT_EQ(text_of(file.string(), "code"), "Directory does not exist: " + file.string());
  EXPECT_EQ(text_of((tmp.path() / "missing").string(), "code"), "Directory does not exist: " + (tmp.path() / "missing").string());
  EXPECT_EQ(text_of(work.string(), ""), "No editor found");
  EXPECT_EQ(text_of(work.string(), "vim"), "No terminal emulator found to open vim");
  EXPECT_EQ(text_of(work.string(), "zed"), "Failed to open editor: No such file or directory");
}

}  // namespace
}  // namespace vornelith::commands
