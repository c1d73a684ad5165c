#include "app/init.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/secrets.hpp"

namespace vornelith::app {

AppInit initialize() {
  AppInit init;
  init.data_dir = paths::data_dir();
  fs::create_private_dirs(init.data_dir);
  secrets::set_default_vault(std::make_shared<secrets::Vault>(init.data_dir / secrets::kKeyFileName));
  init.database = db::Database::open(init.data_dir / db::kDatabaseFileName);
  init.database->migrate();
  try {
    settings::load_settings(*init.settings);
  } catch (const std::exception& e) {
    log::get("vornelith::app")->warn("Failed to load settings, using defaults: {}", e.what());
  }
  return init;
}

}  // namespace vornelith::app
