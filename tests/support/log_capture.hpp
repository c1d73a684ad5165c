#pragma once
// Collects every log line written while it lives, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace vornelith::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // "level logger: message" lines, in order.
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vornelith::testing
