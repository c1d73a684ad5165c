#pragma once
// One running instance per user: the first launch listens on a socket in $XDG_RUNTIME_DIR; a
// second launch connects, hands over its arguments (a deep link, say) and exits. The socket is
// 0600 and every peer's user id is checked, so no other user can hand links to this instance.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornelith::shell {

class SingleInstance {
 public:
  using Relaunch = std::function<void(std::vector<std::string> args)>;

  // "$XDG_RUNTIME_DIR/vornelith-instance.sock"; nothing when XDG_RUNTIME_DIR is unset or relative.
  static std::optional<std::filesystem::path> default_socket_path();

  // Hands `args` to a running instance and returns true when one took them; otherwise binds the
  // socket (replacing a stale one) and returns false, the caller being the first instance. Starts
  // no thread.
  bool claim(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

  // Serves second launches on a thread of its own; `on_relaunch` runs on that thread.
  void serve(Relaunch on_relaunch);

  // Stops serving (joins the thread); the socket stays bound until destruction.
  void stop();

  ~SingleInstance();

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vornelith::shell
