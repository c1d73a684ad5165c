#include "common/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vornelith::log {

namespace {

struct Shared {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Shared() {
    sinks->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    if (const char* env = std::getenv("VORNELITH_LOG")) level = spdlog::level::from_str(env);
  }
};

// Never destroyed: threads that outlive main (a terminal's reader logging its end of output while
// the program exits) may still log, and must not find the loggers or their sinks freed.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module_path) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  auto& logger = s.loggers[module_path];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(module_path, s.sinks);
    logger->set_level(s.level);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  }
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) { shared().sinks->add_sink(sink); }
void remove_sink(const spdlog::sink_ptr& sink) { shared().sinks->remove_sink(sink); }

}  // namespace vornelith::log
