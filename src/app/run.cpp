#include "app/run.hpp"

#include "app/init.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace vornelith::app {

int run(int /*argc*/, char** /*argv*/) {
  auto logger = log::get("vornelith::app");
  try {
    AppInit init = initialize();
    logger->info("Initialised data directory {} and database {}", init.data_dir.string(),
                 init.database->connection_string());
    return 0;
  } catch (...) {
    logger->error("Failed to initialize app: {}", to_error(std::current_exception()).display());
    return 1;
  }
}

}  // namespace vornelith::app
