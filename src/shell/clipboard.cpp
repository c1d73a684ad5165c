#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <future>
#include <stdexcept>

#include "shell/window.hpp"

namespace vornelith::shell {

namespace {

// Runs `read` on the main thread and waits for its answer.
template <class T>
T on_main(std::function<T()> read, std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<T>>();
  auto result = answer->get_future();
  post_to_main([answer, read = std::move(read)] {
    try {
      answer->set_value(read());
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("the clipboard did not answer");
  }
  return result.get();
}

class GtkClipboardReader : public state::Clipboard {
 public:
  explicit GtkClipboardReader(std::chrono::milliseconds limit) : limit_(limit) {}

  std::optional<Image> read_image() override {
    return on_main<std::optional<Image>>(
        [] {
          GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          if (!pixbuf) return std::optional<Image>();
          auto image = rgba_image(pixbuf);
          g_object_unref(pixbuf);
          return image;
        },
        limit_);
  }

  std::optional<std::string> read_text() override {
    return on_main<std::optional<std::string>>(
        [] {
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          if (!text) return std::optional<std::string>();
          std::string out(text);
          g_free(text);
          return std::optional<std::string>(std::move(out));
        },
        limit_);
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<state::Clipboard> open_gtk_clipboard(std::chrono::milliseconds limit) {
  return std::make_shared<GtkClipboardReader>(limit);
}

std::optional<state::Clipboard::Image> rgba_image(GdkPixbuf* pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      channels != (alpha ? 4 : 3)) {
    return std::nullopt;
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  state::Clipboard::Image image;
  image.width = static_cast<uint64_t>(width);
  image.height = static_cast<uint64_t>(height);
  image.rgba.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<ptrdiff_t>(x) * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar(255)});
    }
  }
  return image;
}

}  // namespace vornelith::shell
