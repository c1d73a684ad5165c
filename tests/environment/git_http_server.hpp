#pragma once
// A git smart-HTTP server on 127.0.0.1 for tests: every request runs the real `git http-backend`
// over the repositories below a root, so pushes run the remote's hooks (libgit2's local
// transport would not). Optionally demands HTTP Basic credentials.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vornelith::environment::testing {

class GitHttpServer {
 public:
  // Serves the repositories below `root` (each with http.receivepack enabled by the caller).
  explicit GitHttpServer(std::filesystem::path root);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // "http://127.0.0.1:<port>/<name>"
  std::string url(const std::string& name) const;
  // Demand these credentials (401 otherwise).
  void require_basic(const std::string& user, const std::string& password);
  // How many requests carried an Authorization header.
  int authorization_attempts() const { return auth_attempts_; }

 private:
  void serve();
  void handle(int fd);

  std::filesystem::path root_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> auth_attempts_{0};
  std::mutex mutex_;
  std::optional<std::string> expected_auth_;  // base64 of "user:password"
  std::thread thread_;
};

}  // namespace vornelith::environment::testing
