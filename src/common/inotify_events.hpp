#pragma once
// The events waiting on a non-blocking inotify descriptor, one by one.

#include <sys/inotify.h>
#include <unistd.h>

namespace vornelith::inotify {

// Hands `on` every event now waiting on `fd` (opened IN_NONBLOCK), read after read until none is
// left.
template <class On>
void each_event(int fd, On&& on) {
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      on(*event);
    }
  }
}

}  // namespace vornelith::inotify
