#pragma once
// Logging: one logger per module path ("vornelith::db"), all writing to one shared set of sinks.
// VORNELITH_LOG sets the level (trace, debug, info, warn, error; default info).

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace vornelith::log {

std::shared_ptr<spdlog::logger> get(const std::string& module_path);
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace vornelith::log
