#pragma once
// The tray icon: the program's image in one of three styles with a small state dot in its
// bottom-right corner, a tooltip and a menu of "Show Vornelith" and "Quit". Icon objects are made,
// changed and dropped on the main thread only; commands reach them through TrayController, which
// hands each change over. The desktop side is a small layer of our own (TrayIcon), by default over
// the status-notifier library loaded at run time, which shows PNG files from a private directory.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace vornelith::shell {

enum class TrayIconStyle : uint8_t { Color = 0, Black = 1, White = 2 };
enum class TrayState : uint8_t { None = 0, Permission = 1, TaskComplete = 2 };

// Exact, case-sensitive: "black", "white"; anything else Color.
TrayIconStyle tray_icon_style_from(std::string_view text);
// Exact: "permission", "task_complete"; anything else None.
TrayState tray_state_from(std::string_view text);

inline constexpr std::string_view kTrayTooltip = "Vornelith";
inline constexpr std::string_view kTrayShowId = "tray_show";
inline constexpr std::string_view kTrayQuitId = "tray_quit";

// 8-bit RGBA, rows from the top.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

// Throws the internal Error "PNG decode error: ..." or "PNG output buffer size unknown". RGB is
// widened with alpha 255.
RgbaImage decode_png_rgba(const uint8_t* data, size_t size);
// Color, Black, White: every pixel that is not fully transparent gets black or white colour bytes,
// its alpha kept.
std::array<RgbaImage, 3> make_style_images(const RgbaImage& decoded);
// The style image with the state's dot: a disc of radius 5 centred 6 pixels in from the
// bottom-right corner (amber for Permission, green for TaskComplete); None leaves it as it is.
RgbaImage render_tray_image(const RgbaImage& style_image, TrayState state);

struct TrayMenuItem {
  std::string id;
  std::string label;
};

// One icon in the desktop's tray; dropping it removes the icon.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Failures are the icon's own business (logged, never thrown).
  virtual void set_image(const RgbaImage& image) = 0;
};

struct TrayIconSpec {
  RgbaImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_left_click;  // where the desktop's tray reports one
};

using TrayIconFactory = std::function<std::unique_ptr<TrayIcon>(TrayIconSpec spec)>;

// The icon over the status-notifier library (libayatana-appindicator3), loaded when first needed.
// Throws the internal Error "Tray icons are not available: ..." without it. Main thread only.
std::unique_ptr<TrayIcon> make_status_notifier_icon(TrayIconSpec spec);

class TrayManager {
 public:
  TrayManager(std::unique_ptr<TrayIcon> icon, std::array<RgbaImage, 3> icons, TrayIconStyle style);
  // Renders the current style and state and hands the image to the icon.
  void apply_icon();
  TrayIconStyle style() const { return style_; }
  TrayState state() const { return state_; }
  void set_style(TrayIconStyle style) { style_ = style; }
  void set_state(TrayState state) { state_ = state; }
  uint32_t width() const { return icons_[0].width; }
  uint32_t height() const { return icons_[0].height; }

 private:
  std::unique_ptr<TrayIcon> icon_;
  std::array<RgbaImage, 3> icons_;
  TrayIconStyle style_;
  TrayState state_ = TrayState::None;
};

// What the tray's left click and menu items do (on the main thread).
struct TrayActions {
  std::function<void()> show_main;  // unminimise, show and focus "main"
  std::function<void()> quit;       // set the quit flag, then ask to exit
};

// Builds the images, the menu and the icon in `style` (no dot). Throws the internal Error of the
// image or of the icon. Main thread only; the caller stores the result in the tray slot.
std::shared_ptr<TrayManager> setup_tray(TrayIconStyle style, const TrayActions& actions,
                                        const TrayIconFactory& factory = make_status_notifier_icon);

// The commands' side of the tray: every change is posted to the main thread.
class TrayController : public state::TrayControl, public std::enable_shared_from_this<TrayController> {
 public:
  TrayController(std::weak_ptr<state::TraySlot> slot, TrayActions actions,
                 TrayIconFactory factory = make_status_notifier_icon);
  void set_style(const std::string& style) override;
  void set_state(const std::string& state) override;
  void set_enabled(bool enabled) override;
  void ensure_for_web_remote(const std::string& style) override;

 private:
  std::weak_ptr<state::TraySlot> slot_;
  TrayActions actions_;
  TrayIconFactory factory_;
};

}  // namespace vornelith::shell
