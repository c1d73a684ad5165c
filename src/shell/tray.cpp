/*
 * Turns the built-in PNG into three style images, draws a state dot on the chosen one and shows
 * the result as a desktop tray icon with a menu. Setup decodes and recolours once and gives a
 * factory the first image; the manager then keeps style and state and sends a freshly rendered
 * image to the icon when asked. The default icon writes that image to a numbered PNG file and
 * names it to the indicator library. Commands arrive as text at the controller, which posts
 * closures to the main thread; those take the tray slot's mutex before they touch the manager.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "settings/config_file.hpp"
#include "shell/tray_icon_png.hpp"
#include "shell/window.hpp"

namespace vornelith::shell {
namespace {

auto logger() { return log::get("vornelith::shell"); }

struct Rgba {
  uint8_t r, g, b, a;
};
constexpr Rgba kPermissionAmber{234, 179, 8, 255};
constexpr Rgba kTaskCompleteGreen{34, 197, 94, 255};

}  // namespace

TrayIconStyle tray_icon_style_from(std::string_view text) {
  if (text == "black") return TrayIconStyle::Black;
  if (text == "white") return TrayIconStyle::White;
  return TrayIconStyle::Color;
}

TrayState tray_state_from(std::string_view text) {
  if (text == "permission") return TrayState::Permission;
  if (text == "task_complete") return TrayState::TaskComplete;
  return TrayState::None;
}

RgbaImage decode_png_rgba(const uint8_t* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  // Used while the loader is still open. The message is built before g_clear_error frees the text
  // it reads, and the loader is closed before its last reference goes, as gdk-pixbuf expects.
  auto fail = [&](const char* what) {
    std::string message = std::string(what) + (error ? error->message : "invalid image");
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error::internal(message);
  };
  if (!gdk_pixbuf_loader_write(loader, data, size, &error)) throw fail("PNG decode error: ");
  // Closing ends the decode, so data that stops too early can still fail here after every write
  // succeeded. The loader counts as closed either way, which is why this path does not use the
  // lambda above.
  if (!gdk_pixbuf_loader_close(loader, &error)) {
    std::string message = std::string("PNG decode error: ") + (error ? error->message : "invalid image");
    g_clear_error(&error);
    g_object_unref(loader);
    throw Error::internal(message);
  }
  // The pixbuf belongs to the loader, so the pixels must be copied out before the loader is
  // released.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) < 3) {
    g_object_unref(loader);
    throw Error::internal("PNG output buffer size unknown");
  }
  RgbaImage image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Rows may be padded, so the step from row to row is the stride and not width times channels.
    const guint8* row = pixels + size_t(y) * stride;
    for (uint32_t x = 0; x < image.width; ++x) {
      const guint8* p = row + size_t(x) * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t{255}});
    }
  }
  g_object_unref(loader);
  return image;
}

std::array<RgbaImage, 3> make_style_images(const RgbaImage& decoded) {
  std::array<RgbaImage, 3> images{decoded, decoded, decoded};
  // Images 1 and 2 match the values of Black and White in TrayIconStyle, which callers use as the
  // index. A pixel {10, 20, 30, 128} becomes {0, 0, 0, 128} in one and {255, 255, 255, 128} in the
  // other. The bound i + 3 leaves an incomplete last pixel untouched.
  for (size_t i = 0; i + 3 < decoded.rgba.size(); i += 4) {
    if (decoded.rgba[i + 3] == 0) continue;
    for (size_t c = 0; c < 3; ++c) {
      images[1].rgba[i + c] = 0;
      images[2].rgba[i + c] = 255;
    }
  }
  return images;
}

RgbaImage render_tray_image(const RgbaImage& style_image, TrayState state) {
  RgbaImage image = style_image;
  if (state == TrayState::None) return image;
  const Rgba colour = state == TrayState::Permission ? kPermissionAmber : kTaskCompleteGreen;
  const int64_t w = image.width, h = image.height;
  // For a 32x32 image the centre is (26, 26) and the box runs from 21 to 31 both ways. Pixel (21,
  // 26) has squared distance 25 and is painted at byte (26 * 32 + 21) * 4 = 3412; pixel (21, 25)
  // has 26 and is skipped.
  const int64_t cx = w - 6, cy = h - 6;
  for (int64_t y = h - 11; y <= h - 1; ++y) {
    for (int64_t x = w - 11; x <= w - 1; ++x) {
      // With an image under 11 pixels wide or high the box starts below zero. The signed
      // coordinates let this test clip it before the index is made unsigned.
      if (x < 0 || y < 0 || x >= w || y >= h) continue;
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > 25) continue;
      const size_t at = static_cast<size_t>((y * w + x) * 4);
      if (at + 3 >= image.rgba.size()) continue;
      image.rgba[at] = colour.r;
      image.rgba[at + 1] = colour.g;
      image.rgba[at + 2] = colour.b;
      image.rgba[at + 3] = colour.a;
    }
  }
  return image;
}

// ----- the status-notifier icon ------------------------------------------------------------------

namespace {

// The few entry points of libayatana-appindicator3 we use, resolved at run time.
struct AppIndicatorApi {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* self, int status);
  using SetMenu = void (*)(void* self, GtkMenu* menu);
  using SetIconThemePath = void (*)(void* self, const char* path);
  using SetIconFull = void (*)(void* self, const char* icon_name, const char* description);
  using SetTitle = void (*)(void* self, const char* title);
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;

  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconThemePath set_icon_theme_path = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;
  std::string error;

  // The library is loaded once per process, on first use, and a failure is kept as well: later
  // calls see the same error. Callers must find `error` empty before they use a pointer, since the
  // pointers may be null otherwise.
  static const AppIndicatorApi& get() {
    static const AppIndicatorApi api = load();
    return api;
  }

 private:
  static AppIndicatorApi load() {
    AppIndicatorApi api;
    // The handle is never closed, because the function pointers must stay valid for the rest of
    // the process.
    void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      api.error = why ? why : "libayatana-appindicator3.so.1 not found";
      return api;
    }
    auto sym = [&](const char* name) {
      void* f = ::dlsym(lib, name);
      // Keeps the first missing name; the lookups after it still run but do not overwrite the
      // message.
      if (!f && api.error.empty()) api.error = std::string("missing ") + name;
      return f;
    };
    api.create = reinterpret_cast<New>(sym("app_indicator_new"));
    api.set_status = reinterpret_cast<SetStatus>(sym("app_indicator_set_status"));
    api.set_menu = reinterpret_cast<SetMenu>(sym("app_indicator_set_menu"));
    api.set_icon_theme_path = reinterpret_cast<SetIconThemePath>(sym("app_indicator_set_icon_theme_path"));
    api.set_icon_full = reinterpret_cast<SetIconFull>(sym("app_indicator_set_icon_full"));
    api.set_title = reinterpret_cast<SetTitle>(sym("app_indicator_set_title"));
    return api;
  }
};

std::string encode_png(const RgbaImage& image) {
  // The pixbuf borrows the vector's bytes without copying, so `image` must outlive it. The buffer
  // has to hold width * height * 4 bytes with no row padding, and both sides must be above zero.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw Error::internal("Failed to encode tray image: " + message);
  }
  // Built with an explicit length, since PNG data contains zero bytes.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// A directory of our own for the icon files: under XDG_RUNTIME_DIR when there is one.
std::filesystem::path make_icon_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/vornelith-tray-XXXXXX";
  // mkdtemp replaces the six X characters in place, so `pattern` holds the real path afterwards.
  // It creates the directory with access for the owner only.
  if (!::mkdtemp(pattern.data())) throw Error::internal("Failed to make the tray's icon directory");
  return pattern;
}

// Owns the directory, the indicator and the menu. The menu entries call back with a raw `this`, so
// the menu has to be destroyed before the object is gone.
class StatusNotifierIcon : public TrayIcon {
 public:
  explicit StatusNotifierIcon(TrayIconSpec spec) : on_menu_(std::move(spec.on_menu)) {
    const auto& api = AppIndicatorApi::get();
    if (!api.error.empty()) throw Error::internal("Tray icons are not available: " + api.error);
    dir_ = make_icon_dir();
    const std::string first = write_icon(spec.image);
    // Counts icons in this process, so a tray that is switched off and on again gets a new id,
    // such as "vornelith-4321-1" and then "vornelith-4321-2".
    static std::atomic<int> counter{0};
    const std::string id = "vornelith-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    indicator_ = api.create(id.c_str(), first.c_str(), AppIndicatorApi::kCategoryApplicationStatus);
    if (!indicator_) {
      // A constructor that throws does not get its destructor run, so the directory is removed by
      // hand.
      std::filesystem::remove_all(dir_);
      throw Error::internal("Failed to create the tray icon");
    }
    // The image is given by name without path or extension; the theme path tells the library where
    // to look for it.
    api.set_icon_theme_path(indicator_, dir_.c_str());
    api.set_icon_full(indicator_, first.c_str(), spec.tooltip.c_str());
    api.set_title(indicator_, spec.tooltip.c_str());
    menu_ = gtk_menu_new();
    // A new GTK widget has a floating reference. Sinking it gives this object a reference of its
    // own, which the destructor releases.
    g_object_ref_sink(menu_);
    for (const auto& item : spec.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      // The entry owns a copy of the id, freed with the entry, so nothing points into `spec` once
      // the constructor returns.
      g_object_set_data_full(G_OBJECT(entry), "vornelith-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer data) {
                         auto* self = static_cast<StatusNotifierIcon*>(data);
                         const char* item_id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "vornelith-id"));
                         if (self->on_menu_ && item_id) self->on_menu_(item_id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);
    api.set_menu(indicator_, GTK_MENU(menu_));
    api.set_status(indicator_, AppIndicatorApi::kStatusActive);
  }

  ~StatusNotifierIcon() override {
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
      // Destroying takes the entries and their handlers down even if something else still holds a
      // reference to the menu; the unref then drops ours.
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    std::error_code ec;
    // The error_code form is used so that a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  void set_image(const RgbaImage& image) override {
    try {
      // The old file goes last: with "icon-1" showing, "icon-2" is written, then named to the
      // library, and only then is "icon-1.png" deleted. The library is not left with the name of a
      // deleted file.
      const std::string previous = current_;
      const std::string name = write_icon(image);
      AppIndicatorApi::get().set_icon_full(indicator_, name.c_str(), std::string(kTrayTooltip).c_str());
      std::error_code ec;
      std::filesystem::remove(dir_ / (previous + ".png"), ec);
    } catch (...) {
      logger()->debug("Tray image not changed: {}", to_error(std::current_exception()).message());
    }
  }

 private:
  // A new name for every image: the tray host caches icons by name.
  std::string write_icon(const RgbaImage& image) {
    current_ = "icon-" + std::to_string(++written_);
    fs::atomic_write(dir_ / (current_ + ".png"), encode_png(image));
    return current_;
  }

  std::function<void(const std::string&)> on_menu_;
  std::filesystem::path dir_;
  // Name of the latest image without ".png", as the library wants it.
  std::string current_;
  int written_ = 0;
  // Untyped because the library is used without its headers. It is a GObject, and the reference
  // made at creation is released in the destructor.
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayIcon> make_status_notifier_icon(TrayIconSpec spec) {
  return std::make_unique<StatusNotifierIcon>(std::move(spec));
}

// ----- the manager -------------------------------------------------------------------------------

TrayManager::TrayManager(std::unique_ptr<TrayIcon> icon, std::array<RgbaImage, 3> icons, TrayIconStyle style)
    : icon_(std::move(icon)), icons_(std::move(icons)), style_(style) {}

void TrayManager::apply_icon() {
  // The style's numeric value picks the image, so the array order and the enum must stay in step.
  // Without an icon this does nothing.
  if (icon_) icon_->set_image(render_tray_image(icons_[static_cast<size_t>(style_)], state_));
}

std::shared_ptr<TrayManager> setup_tray(TrayIconStyle style, const TrayActions& actions,
                                        const TrayIconFactory& factory) {
  auto icons = make_style_images(decode_png_rgba(kTrayIconPng, sizeof kTrayIconPng));
  TrayIconSpec spec;
  spec.image = icons[static_cast<size_t>(style)];
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {{std::string(kTrayShowId), "Show Vornelith"}, {std::string(kTrayQuitId), "Quit"}};
  // Captures a copy of the actions, as the icon keeps this callback long after setup has returned.
  // An unknown id or an empty action is ignored.
  spec.on_menu = [actions](const std::string& id) {
    if (id == kTrayShowId) {
      if (actions.show_main) actions.show_main();
    } else if (id == kTrayQuitId) {
      if (actions.quit) actions.quit();
    }
  };
  spec.on_left_click = actions.show_main;
  auto icon = factory(std::move(spec));
  return std::make_shared<TrayManager>(std::move(icon), std::move(icons), style);
}

// ----- the commands' side ------------------------------------------------------------------------

TrayController::TrayController(std::weak_ptr<state::TraySlot> slot, TrayActions actions, TrayIconFactory factory)
    : slot_(std::move(slot)), actions_(std::move(actions)), factory_(std::move(factory)) {}

void TrayController::set_style(const std::string& text) {
  const auto style = tray_icon_style_from(text);
  // The text is parsed on the caller's thread and only the value travels. The closure holds the
  // slot weakly, so it does nothing if the slot is gone by the time it runs.
  post_to_main([slot = slot_, style] {
    auto tray = slot.lock();
    if (!tray) return;
    std::lock_guard lock(tray->mutex);
    // An unchanged style is skipped, which saves a render, a PNG file and an update of the icon.
    if (tray->manager && tray->manager->style() != style) {
      tray->manager->set_style(style);
      tray->manager->apply_icon();
    }
  });
}

void TrayController::set_state(const std::string& text) {
  const auto state = tray_state_from(text);
  post_to_main([slot = slot_, state] {
    auto tray = slot.lock();
    if (!tray) return;
    std::lock_guard lock(tray->mutex);
    // Without a manager the state is dropped, not remembered: a tray made later starts with no
    // dot.
    if (tray->manager && tray->manager->state() != state) {
      tray->manager->set_state(state);
      tray->manager->apply_icon();
    }
  });
}

void TrayController::set_enabled(bool enabled) {
  // Keeps the controller alive until the closure has run, because its actions and factory are
  // needed there. The controller must therefore be owned by a shared_ptr.
  post_to_main([self = shared_from_this(), enabled] {
    auto tray = self->slot_.lock();
    if (!tray) return;
    std::lock_guard lock(tray->mutex);
    if (!enabled) {
      // Dropped here so that the icon's widgets are destroyed on the main thread.
      tray->manager.reset();
      return;
    }
    if (tray->manager) return;
    TrayIconStyle style = TrayIconStyle::Color;
    try {
      style = tray_icon_style_from(settings::load_config().appearance.tray_icon_style);
    } catch (...) {
      // An unreadable settings file: the colour image.
    }
    try {
      // If this throws, the slot stays empty and a later call tries again.
      tray->manager = setup_tray(style, self->actions_, self->factory_);
    } catch (...) {
      logger()->error("Failed to create tray icon: {}", to_error(std::current_exception()).message());
    }
  });
}

void TrayController::ensure_for_web_remote(const std::string& text) {
  const auto style = tray_icon_style_from(text);
  // Takes the style from the caller and not from the settings file, and leaves an existing tray as
  // it is, even when its style differs.
  post_to_main([self = shared_from_this(), style] {
    auto tray = self->slot_.lock();
    if (!tray) return;
    std::lock_guard lock(tray->mutex);
    if (tray->manager) return;
    try {
      tray->manager = setup_tray(style, self->actions_, self->factory_);
    } catch (...) {
      logger()->warn("Failed to set up tray for web remote: {}", to_error(std::current_exception()).message());
    }
  });
}

}  // namespace vornelith::shell
