// The tray's images, its manager and controller over a recording icon, and the tray commands.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/tray.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "settings/config_file.hpp"
#include "shell/tray.hpp"
#include "shell/tray_icon_png.hpp"
#include "support/temp_dir.hpp"
#include "web_remote/dispatch.hpp"
#include "web_remote/server.hpp"

namespace vornelith::shell {
namespace {

using namespace std::chrono_literals;

RgbaImage builtin_image() { return decode_png_rgba(kTrayIconPng, sizeof kTrayIconPng); }

std::array<uint8_t, 4> pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
  const size_t at = (size_t{y} * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

TEST(TrayImages, TheDotCoversEightyOnePixelsInTheBottomRightCorner) {
  const RgbaImage color = make_style_images(builtin_image())[0];
  ASSERT_EQ(color.width, 32u);
  ASSERT_EQ(color.height, 32u);
  ASSERT_EQ(color.rgba.size(), 4096u);
  const std::array<uint8_t, 4> green{34, 197, 94, 255}, amber{234, 179, 8, 255};
  const RgbaImage done = render_tray_image(color, TrayState::TaskComplete);
  int dot = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      if (pixel(done, x, y) != green) {
        EXPECT_EQ(pixel(done, x, y), pixel(color, x, y)) << x << "," << y;
        continue;
      }
      ++dot;
      EXPECT_TRUE(x >= 21 && x <= 31 && y >= 21 && y <= 31) << x << "," << y;
    }
  }
  EXPECT_EQ(dot, 81);
  EXPECT_EQ(pixel(done, 26, 26), green);
  EXPECT_EQ(pixel(done, 31, 31), pixel(color, 31, 31));
  EXPECT_EQ(pixel(render_tray_image(color, TrayState::Permission), 26, 26), amber);
  EXPECT_EQ(render_tray_image(color, TrayState::None), color);
}

TEST(TrayImages, BlackAndWhiteRecolourOnlyPixelsThatShow) {
  RgbaImage image{3, 1, {10, 20, 30, 0, 10, 20, 30, 128, 1, 2, 3, 255}};
  const auto styles = make_style_images(image);
  EXPECT_EQ(styles[0], image);
  EXPECT_EQ(styles[1].rgba, (std::vector<uint8_t>{10, 20, 30, 0, 0, 0, 0, 128, 0, 0, 0, 255}));
  EXPECT_EQ(styles[2].rgba, (std::vector<uint8_t>{10, 20, 30, 0, 255, 255, 255, 128, 255, 255, 255, 255}));
}

TEST(TrayImages, AnRgbImageGetsFullAlphaAndABrokenOneAnError) {
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 1);
  gdk_pixbuf_fill(rgb, 0x11223300);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(rgb, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(rgb);
  const auto image = decode_png_rgba(reinterpret_cast<const uint8_t*>(buffer), size);
  g_free(buffer);
  EXPECT_EQ(image, (RgbaImage{2, 1, {0x11, 0x22, 0x33, 255, 0x11, 0x22, 0x33, 255}}));

  const uint8_t broken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2};
  try {
    decode_png_rgba(broken, sizeof broken);
    FAIL() << "decoded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Internal);
    EXPECT_TRUE(e.message().starts_with("PNG decode error: ")) << e.message();
  }
}

TEST(TrayText, StylesAndStatesAreReadExactly) {
  EXPECT_EQ(tray_icon_style_from("black"), TrayIconStyle::Black);
  EXPECT_EQ(tray_icon_style_from("white"), TrayIconStyle::White);
  for (auto text : {"Black", "WHITE", "", "color", "blue"}) EXPECT_EQ(tray_icon_style_from(text), TrayIconStyle::Color);
  EXPECT_EQ(tray_state_from("permission"), TrayState::Permission);
  EXPECT_EQ(tray_state_from("task_complete"), TrayState::TaskComplete);
  for (auto text : {"none", "Permission", "task-complete", ""}) EXPECT_EQ(tray_state_from(text), TrayState::None);
}

// Icons that remember what was asked of them.
struct Desk {
  int created = 0;
  int alive = 0;
  std::vector<RgbaImage> images;  // every image shown, the first one included
  std::vector<TrayIconSpec> specs;
};

struct RecordingIcon : TrayIcon {
  std::shared_ptr<Desk> desk;
  explicit RecordingIcon(std::shared_ptr<Desk> d) : desk(std::move(d)) {
    ++desk->created;
    ++desk->alive;
  }
  ~RecordingIcon() override { --desk->alive; }
  void set_image(const RgbaImage& image) override { desk->images.push_back(image); }
};

TrayIconFactory recording_factory(std::shared_ptr<Desk> desk) {
  return [desk](TrayIconSpec spec) {
    desk->images.push_back(spec.image);
    desk->specs.push_back(spec);
    return std::make_unique<RecordingIcon>(desk);
  };
}

// Runs what was handed to the main thread.
void drain_main() {
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

struct TrayControllerTest : ::testing::Test {
  testing::HermeticHome home;
  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  std::shared_ptr<state::TraySlot> slot = std::make_shared<state::TraySlot>();
  int shown = 0, quits = 0;
  std::shared_ptr<TrayController> controller = std::make_shared<TrayController>(
      slot, TrayActions{[this] { ++shown; }, [this] { ++quits; }}, recording_factory(desk));
  std::array<RgbaImage, 3> styles = make_style_images(builtin_image());
};

TEST_F(TrayControllerTest, EnablingTwiceMakesOneIconInTheSettingsStyle) {
  settings::AppConfig config;
  config.appearance.tray_icon_style = "white";
  settings::save_config(config);
  controller->set_enabled(true);
  controller->set_enabled(true);
  drain_main();
  EXPECT_EQ(desk->created, 1);
  ASSERT_EQ(desk->images.size(), 1u);
  EXPECT_EQ(desk->images[0], styles[2]);
  const auto& spec = desk->specs[0];
  EXPECT_EQ(spec.tooltip, "Vornelith");
  ASSERT_EQ(spec.menu.size(), 2u);
  EXPECT_EQ(spec.menu[0].id, "tray_show");
  EXPECT_EQ(spec.menu[0].label, "Show Vornelith");
  EXPECT_EQ(spec.menu[1].id, "tray_quit");
  EXPECT_EQ(spec.menu[1].label, "Quit");
  spec.on_menu("tray_show");
  spec.on_menu("tray_quit");
  spec.on_menu("about");
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(quits, 1);

  controller->set_enabled(false);
  drain_main();
  EXPECT_EQ(desk->alive, 0);
  std::lock_guard lock(slot->mutex);
  EXPECT_EQ(slot->manager, nullptr);
}

TEST_F(TrayControllerTest, ChangesRenderOnlyWhenTheyChangeSomething) {
  // Without a tray nothing happens.
  controller->set_state("permission");
  controller->set_style("black");
  drain_main();
  EXPECT_EQ(desk->created, 0);

  controller->ensure_for_web_remote("Black");  // not "black": the colour image
  controller->ensure_for_web_remote("white");  // there is one already
  drain_main();
  ASSERT_EQ(desk->created, 1);
  ASSERT_EQ(desk->images.size(), 1u);
  EXPECT_EQ(desk->images[0], styles[0]);

  controller->set_state("permission");
  controller->set_state("permission");
  drain_main();
  ASSERT_EQ(desk->images.size(), 2u);
  EXPECT_EQ(desk->images[1], render_tray_image(styles[0], TrayState::Permission));

  controller->set_style("color");  // unchanged
  controller->set_style("black");  // the dot stays
  drain_main();
  ASSERT_EQ(desk->images.size(), 3u);
  EXPECT_EQ(desk->images[2], render_tray_image(styles[1], TrayState::Permission));

  controller->set_state("anything");
  drain_main();
  ASSERT_EQ(desk->images.size(), 4u);
  EXPECT_EQ(desk->images[3], styles[1]);
}

// What the commands hand over.
struct RecordingControl : state::TrayControl {
  std::vector<std::string> calls;
  void set_style(const std::string& s) override { calls.push_back("style " + s); }
  void set_state(const std::string& s) override { calls.push_back("state " + s); }
  void set_enabled(bool on) override { calls.push_back(on ? "enable" : "disable"); }
  void ensure_for_web_remote(const std::string& s) override { calls.push_back("ensure " + s); }
};

TEST(TrayCommands, SwitchingOffWhileTheWebRemoteRunsKeepsTheTray) {
  testing::HermeticHome home;
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  state::AppState app;
  app.runtime = runtime;
  // Without a control (no display) every command succeeds and does nothing.
  commands::set_tray_enabled(app, true);
  commands::update_tray_state(app, "permission");

  auto control = std::make_shared<RecordingControl>();
  app.tray->control = control;
  web_remote::ServerOptions options;
  options.app = app;
  options.port = 0;
  options.username = "u";
  options.password = "p";
  options.bind_address = "127.0.0.1";
  options.token_key = "test-token-key";
  options.dispatch = [](state::AppState&, const std::string&, codec::Json) -> web_remote::DispatchOutcome {
    return codec::Json(nullptr);
  };
  web_remote::replace_server(app, web_remote::WebRemoteServer::start(options));
  commands::set_tray_enabled(app, false);
  commands::set_tray_style(app, "white");
  EXPECT_EQ(control->calls, (std::vector<std::string>{"style white"}));
  web_remote::clear_server(app);
  commands::set_tray_enabled(app, false);
  EXPECT_EQ(control->calls, (std::vector<std::string>{"style white", "disable"}));
  runtime->shutdown();
}

}  // namespace
}  // namespace vornelith::shell
