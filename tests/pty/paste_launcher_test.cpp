#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/remote_dispatch.hpp"
#include "commands/terminal.hpp"
#include "common/file_limit.hpp"
#include "common/codec.hpp"
#include "pty_runtime/paste_images.hpp"
#include "session_services/session_services.hpp"
#include "settings/shared_settings.hpp"
#include "support/command_fixture.hpp"

namespace vornelith::pty_runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = codec::Json;

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct FakeClipboard : state::Clipboard {
  std::optional<Image> image;
  std::optional<std::string> text;
  std::optional<Image> read_image() override { return image; }
  std::optional<std::string> read_text() override { return text; }
};

// A paste of no session lands in the program's own directory (`own`), never in the temporary
// directory (`tmp`), which every agent without the namespaces shares.
struct Paste : testing::CommandTest {
  testing::ScopedEnv env;
  stdfs::path tmp = tmp_ / "tmp";
  stdfs::path temp = tmp_ / "data/paste-images/.no-session";
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  Paste() {
    stdfs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    app_.data_dir = tmp_ / "data";
    app_.clipboard->open = [c = clipboard] { return c; };
  }
  ~Paste() override { EXPECT_TRUE(stdfs::is_empty(tmp)) << "a paste landed in the temporary directory"; }
};

TEST_F(Paste, SavesPrivateFilesNamedByTheirTypeAndReadsBackOnlyItsOwn) {
  struct Case {
    const char* mime;
    const char* ext;
  } cases[] = {{"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"}, {"IMAGE/JPEG", ".png"}, {"image/gif", ".gif"},
               {"image/webp", ".webp"}, {"image/tiff", ".png"}, {"", ".png"}};
  for (const auto& c : cases) {
    auto path = call("pty_paste_image", {{"data", {1, 2, 255}}, {"mime_type", c.mime}}).get<std::string>();
    EXPECT_TRUE(path.starts_with((temp / "vornelith-paste-").string())) << path;
    EXPECT_EQ(stdfs::path(path).extension(), c.ext) << c.mime;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(call("pty_read_paste_image_bytes", {{"path", path}}), Json::array({1, 2, 255}));
  }
  EXPECT_EQ(stdfs::status(temp).permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  auto outside = tmp_.write("elsewhere/vornelith-paste-x.png", "secret");
  stdfs::create_symlink(outside, temp / "vornelith-paste-link.png");
  EXPECT_EQ(error_of("pty_read_paste_image_bytes", {{"path", (temp / "vornelith-paste-link.png").string()}}),
            "Internal error: paste image path is not in a paste directory");
  auto plain = tmp_.write("data/paste-images/.no-session/notes.txt", "x");
  EXPECT_EQ(error_of("pty_read_paste_image_bytes", {{"path", plain.string()}}),
            "Internal error: paste image filename does not match expected prefix");
  EXPECT_TRUE(error_of("pty_read_paste_image_bytes", {{"path", (temp / "vornelith-paste-none.png").string()}})
                  .starts_with("Internal error: paste image not found: "));
  // Not from the temporary directory either, and nowhere to paste without a data directory.
  auto in_tmp = tmp_.write("tmp/vornelith-paste-t.png", "t");
  EXPECT_EQ(error_of("pty_read_paste_image_bytes", {{"path", in_tmp.string()}}),
            "Internal error: paste image path is not in a paste directory");
  stdfs::remove(in_tmp);
  app_.data_dir.reset();
  EXPECT_EQ(error_of("pty_paste_image", {{"data", {1}}, {"mime_type", "image/png"}}),
            "Internal error: Failed to write paste image: the data directory is not initialized");
}

TEST_F(Paste, CleanUpRemovesOnlyPrefixedFilesOverAnHourOld) {
  auto now = stdfs::file_time_type::clock::now();
  auto young = tmp_.write("data/paste-images/.no-session/vornelith-paste-young.png", "y");
  auto old = tmp_.write("data/paste-images/.no-session/vornelith-paste-old.png", "o");
  auto other = tmp_.write("data/paste-images/.no-session/other-old.png", "k");
  stdfs::last_write_time(young, now - 59min);
  stdfs::last_write_time(old, now - 61min);
  stdfs::last_write_time(other, now - 600min);
  cleanup_stale_paste_images(temp, now);
  EXPECT_TRUE(stdfs::exists(young));
  EXPECT_FALSE(stdfs::exists(old));
  EXPECT_TRUE(stdfs::exists(other));
}

TEST_F(Paste, ClipboardImagesBecomePngFilesAndTextPassesThrough) {
  EXPECT_EQ(call("pty_save_clipboard_image_to_path"), Json());
  EXPECT_EQ(call("pty_read_clipboard_text"), Json());
  EXPECT_FALSE(stdfs::exists(temp));
  clipboard->text = "copied";
  EXPECT_EQ(call("pty_read_clipboard_text"), "copied");
  clipboard->image = state::Clipboard::Image{2, 1, {255, 0, 0, 255, 0, 255, 0, 128}};
  auto path = call("pty_save_clipboard_image_to_path").get<std::string>();
  EXPECT_EQ(stdfs::path(path).extension(), ".png");
  auto png = read_all(path);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  clipboard->image = state::Clipboard::Image{uint64_t{1} << 32, 1, {}};
  EXPECT_EQ(error_of("pty_save_clipboard_image_to_path"), "Internal error: clipboard image width too large: 4294967296");
  app_.clipboard->open = nullptr;
  EXPECT_TRUE(error_of("pty_read_clipboard_text").starts_with("Internal error: clipboard init failed: "));
}

struct Sessions : session_services::SessionManagerApi {
  std::map<std::string, session_services::SessionInfo> sessions;
  std::optional<session_services::SessionInfo> get_session(const std::string& id) const override {
    auto it = sessions.find(id);
    return it == sessions.end() ? std::nullopt : std::optional(it->second);
  }
  void persist_session(const session_services::SessionInfo&) override {}
  void insert_session(const session_services::SessionInfo& s) override { sessions[s.id] = s; }
  void initialize_session_transactional_state(const std::string&) override {}
  bool is_session_closed(const std::string&) const override { return false; }
  std::optional<std::filesystem::path> refresh_pr_review_worktree_if_needed(const std::string&) override {
    return std::nullopt;
  }
};

// Every session's pastes, sandboxed or not, go where only that session's profile reaches: a
// sandboxed agent's /tmp is its own, or, without the namespaces, every other agent's too.
TEST_F(Paste, ASessionsPastesGoToItsOwnDirectoryWhichItsCleanUpAndReadingFollow) {
  auto sessions = std::make_shared<Sessions>();
  for (auto [id, sandboxed] : {std::pair{"sbx", true}, std::pair{"plain", false}}) {
    session_services::SessionInfo info;
    info.id = id;
    info.sandboxed = sandboxed;
    sessions->insert_session(info);
  }
  app_.session_manager->manager = sessions;
  const stdfs::path own = tmp_ / "data/paste-images/sbx";
  const stdfs::path plain = tmp_ / "data/paste-images/plain";
  stdfs::create_directories(own);
  auto old = tmp_.write("data/paste-images/sbx/vornelith-paste-old.png", "o");
  stdfs::last_write_time(old, stdfs::file_time_type::clock::now() - 2h);
  struct Case {
    Json session;
    stdfs::path dir;
  } cases[] = {{"sbx", own}, {"plain", plain}, {"missing", temp}, {nullptr, temp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.dump());
    Json args{{"data", {9}}, {"mime_type", "image/png"}};
    if (!c.session.is_null()) args["session_id"] = c.session;
    auto path = call("pty_paste_image", args).get<std::string>();
    EXPECT_EQ(stdfs::path(path).parent_path(), c.dir);
    EXPECT_EQ(call("pty_read_paste_image_bytes", {{"path", path}}), Json::array({9}));
  }
  EXPECT_FALSE(stdfs::exists(old)) << "the clean-up did not look in the session's directory";
  EXPECT_EQ(stdfs::status(own).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(plain).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  clipboard->image = state::Clipboard::Image{1, 1, {0, 0, 0, 255}};
  auto saved = call("pty_save_clipboard_image_to_path", {{"session_id", "sbx"}}).get<std::string>();
  EXPECT_EQ(stdfs::path(saved).parent_path(), own);
  // Only files directly in one session's directory are read back from there.
  for (const char* rel : {"data/paste-images/vornelith-paste-a.png", "data/paste-images/sbx/d/vornelith-paste-b.png"}) {
    auto file = tmp_.write(rel, "x");
    EXPECT_EQ(error_of("pty_read_paste_image_bytes", {{"path", file.string()}}),
              "Internal error: paste image path is not in a paste directory")
        << rel;
  }
}

TEST_F(Paste, RemoteReachesPasteButNotTheClipboardOrRecordingFiles) {
  for (const char* name : {"pty_save_clipboard_image_to_path", "pty_read_clipboard_text", "pty_read_clipboard_image"}) {
    auto out = commands::remote_dispatch(commands::command_table(), app_, name, Json::object());
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), std::string("Unknown command: ") + name);
  }
  for (const char* name : {"open_terminal", "export_recording", "import_recording"}) {
    auto out = commands::remote_dispatch(commands::command_table(), app_, name, Json::object());
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), "Not available in web remote mode");
  }
  auto out = commands::remote_dispatch(commands::command_table(), app_, "pty_paste_image",
                                       {{"data", {7}}, {"mimeType", "image/png"}});
  ASSERT_TRUE(std::holds_alternative<Json>(out));
}

struct Launcher : testing::CommandTest {
  testing::ScopedEnv env;
  stdfs::path bin = tmp_ / "bin";
  stdfs::path work = tmp_ / "work";
  stdfs::path marker = tmp_ / "started";
  Launcher() {
    stdfs::create_directories(bin);
    stdfs::create_directories(work);
    env.set("PATH", bin.string());
    env.set("TERMINAL", std::nullopt);
  }
  // A fake emulator that records its name, arguments and working directory.
  void install(const std::string& name) {
    auto script = tmp_.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $# $(pwd)\" >> '" + marker.string() + "'\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string started() {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!stdfs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    return read_all(marker);
  }
};

TEST_F(Launcher, PreferredAliasThenTerminalVariableThenTheList) {
  install("gnome-terminal");
  install("xterm");
  settings::update_settings(*app_.settings, [](settings::AppConfig& c) { c.terminal.linux = "gnome"; });
  EXPECT_EQ(call("open_terminal", {{"path", work.string()}}), Json());
  EXPECT_EQ(started(), "gnome-terminal 0 " + work.string() + "\n");
}

TEST_F(Launcher, TerminalVariableIsNotExpandedAndTheListFollows) {
  install("xterm");
  for (const char* value : {"gnome", ""}) {
    stdfs::remove(marker);
    env.set("TERMINAL", value);
    call("open_terminal", {{"path", work.string()}});
    EXPECT_EQ(started(), "xterm 0 " + work.string() + "\n") << value;
  }
}

// The program runs at its hard open-file limit for its servers; the user's terminal is started
// with the one the program was started with, as every other program it starts.
TEST_F(Launcher, TheEmulatorGetsTheOpenFileLimitTheProgramWasStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 300u) << "the test needs a hard open-file limit above 300";
  rlimit started_with = saved;
  started_with.rlim_cur = 300;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started_with), 0);
  file_limit::raise_to_hard_limit();
  auto script = tmp_.write("bin/xterm", "#!/bin/sh\nulimit -Sn >> '" + marker.string() + "'\n");
  ::chmod(script.c_str(), 0755);
  call("open_terminal", {{"path", work.string()}});
  EXPECT_EQ(started(), "300\n");
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(Launcher, RefusesAFileAndReportsWhenNothingStarts) {
  auto file = tmp_.write("work/file.txt", "x");
  EXPECT_EQ(error_of("open_terminal", {{"path", file.string()}}), "Directory does not exist: " + file.string());
  EXPECT_EQ(error_of("open_terminal", {{"path", work.string()}}), std::string(commands::terminal::kNoTerminal));
}

}  // namespace
}  // namespace vornelith::pty_runtime
