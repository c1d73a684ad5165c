#pragma once
// The desktop clipboard through GTK. GTK is single-threaded: every read runs on the main thread
// and the calling thread waits for it, so a read must never be made on the main thread itself
// (commands run on the blocking pool).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <memory>

#include "state/app_state.hpp"

namespace vornelith::shell {

// A clipboard whose reads give up after `limit` (a main loop that stopped answering).
std::shared_ptr<state::Clipboard> open_gtk_clipboard(std::chrono::milliseconds limit = std::chrono::seconds(5));

// The pixbuf's pixels as 8-bit RGBA rows (opaque when it has no alpha channel); none for a
// layout other than 8-bit RGB or RGBA.
std::optional<state::Clipboard::Image> rgba_image(GdkPixbuf* pixbuf);

}  // namespace vornelith::shell
