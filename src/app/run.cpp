#include "app/run.hpp"

#include "app/init.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace vornelith::app {

int run(int /*argc*/, char** /*argv*/) {
  auto logger = log::get("vornelith::app");
  try {
    AppInit init = initialize();
    logger->info("Initialised data directory {}", init.data_dir.string());
    return 0;
  } catch (...) {
    logger->error("Failed to initialize app: {}", to_error(std::current_exception()).display());
    return 1;
  }
}

}  // namespace vornelith::app
