#pragma once
// A scriptable stand-in for the terminal registry over a real recording tape writer: the writer
// answers captures and roll-backs itself, fails to rotate, drops the reply or stalls past the
// (injectable) limit; kills and live scrollback replacements are recorded.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "pty/recording_tape.hpp"
#include "support/capture_file.hpp"
#include "workspace/session_capture.hpp"

namespace vornelith::testing {

class ScriptedTerminals : public workspace::SessionTerminals {
 public:
  enum class Mode { Answer, FailRotation, DropReply, Stall, NoWriter };

  ScriptedTerminals(const std::filesystem::path& recordings_dir, const std::string& key) : key_(key) {
    pty::recording::RecordingConfig config;
    config.key = key;
    config.agent_type = "claude-code";
    config.recordings_dir = recordings_dir;
    config.retry_pause = std::chrono::milliseconds(0);
    config.idle_flush = std::chrono::milliseconds(5);
    config.rewrite = [this](const std::filesystem::path& tape, std::string_view bytes) {
      {
        std::unique_lock lock(mutex_);
        if (mode_ == Mode::FailRotation) throw std::runtime_error("disk refused the tape");
        if (mode_ == Mode::Stall) released_.wait(lock, [&] { return released_flag_; });
      }
      pty::recording::rewrite_live_tape(tape, bytes);
    };
    config.append = [this](int fd, std::string_view bytes) {
      if (writes_fail_) throw std::system_error(ENOSPC, std::generic_category(), "write");
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    };
    handle_.emplace(pty::recording::start_recording(std::move(config)));
    tape_ = pty::recording::live_tape_path(recordings_dir, key);
  }
  ~ScriptedTerminals() override {
    release();
    handle_->close();
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }
  void release() {
    std::lock_guard lock(mutex_);
    released_flag_ = true;
    released_.notify_all();
  }
  void record_output(const std::string& bytes) { handle_->send(pty::recording::Output{bytes}); }
  // The tape's writes fail as on a full disk while set.
  void set_writes_fail(bool fail) { writes_fail_ = fail; }
  // How many events the writer has handled.
  uint64_t handled() const { return handle_->sender().handled(); }
  // How recorded output appears on the tape (its events carry the bytes in base64).
  static std::string on_tape(const std::string& output) { return base64_encode(output); }
  // Whether the tape holds the output, waiting for the writer (it flushes when idle a few
  // milliseconds).
  bool wait_tape_has_output(const std::string& output) {
    return wait_tape_contains(on_tape(output)).find(on_tape(output)) != std::string::npos;
  }
  // The tape once it holds the text.
  std::string wait_tape_contains(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
      content = read(tape_);
      if (content.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return content;
  }
  const std::filesystem::path& tape_path() const { return tape_; }

  pty::recording::CaptureFilePtr capture_recording_bytes(std::string_view key) const override {
    Mode mode;
    {
      std::lock_guard lock(mutex_);
      mode = mode_;
    }
    if (mode == Mode::NoWriter || key != key_) return nullptr;
    auto reply = std::make_shared<pty::recording::CaptureReply>();
    if (mode == Mode::DropReply) {
      reply->drop();
    } else if (!handle_->send(pty::recording::CaptureRequest{reply})) {
      return nullptr;
    }
    pty::recording::CaptureReply::Outcome outcome;
    switch (reply->wait(limit_, outcome)) {
      case pty::recording::CaptureReply::Wait::Answered:
        if (outcome.chunk) return outcome.chunk;
        throw Error::internal(fmt::format(
            "capture_recording_bytes: writer failed to rotate recording for session {}: {}", key, outcome.error));
      case pty::recording::CaptureReply::Wait::Dropped:
        throw Error::internal(fmt::format("capture_recording_bytes: writer dropped responder for session {}", key));
      case pty::recording::CaptureReply::Wait::TimedOut:
        break;
    }
    std::string limit = limit_.count() % 1000 == 0 ? fmt::format("{}s", limit_.count() / 1000)
                                                   : fmt::format("{}ms", limit_.count());
    throw Error::internal(
        fmt::format("capture_recording_bytes: writer did not respond within {} for session {}", limit, key));
  }

  bool restore_recording_bytes_after_failed_capture(std::string_view key,
                                                    pty::recording::CaptureFilePtr chunk) const override {
    if (key != key_) return false;
    {
      std::lock_guard lock(mutex_);
      restored_.push_back(testing::capture_bytes(chunk));
    }
    auto reply = std::make_shared<pty::recording::RestoreReply>();
    if (!handle_->send(pty::recording::RestoreRequest{std::move(chunk), reply})) return false;
    return reply->wait(limit_);
  }

  void kill(std::string_view key) override {
    std::lock_guard lock(mutex_);
    killed_.emplace_back(key);
  }
  void replace_scrollback(std::string_view key, std::string bytes) override {
    std::lock_guard lock(mutex_);
    scrollback_[std::string(key)] = std::move(bytes);
  }

  std::vector<std::string> killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }
  std::vector<std::string> restored() const {
    std::lock_guard lock(mutex_);
    return restored_;
  }
  std::optional<std::string> scrollback(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = scrollback_.find(key);
    if (it == scrollback_.end()) return std::nullopt;
    return it->second;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string key_;
  std::filesystem::path tape_;
  std::optional<pty::recording::RecordingHandle> handle_;
  std::chrono::milliseconds limit_{2000};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  Mode mode_ = Mode::Answer;
  std::atomic<bool> writes_fail_{false};
  mutable std::vector<std::string> restored_;
  std::vector<std::string> killed_;
  std::map<std::string, std::string> scrollback_;
};

}  // namespace vornelith::testing
