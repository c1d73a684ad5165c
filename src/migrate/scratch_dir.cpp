#include "migrate/scratch_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/utf8.hpp"
#include "migrate/state.hpp"

namespace vornelith::migrate {

namespace stdfs = std::filesystem;

ScratchDir::ScratchDir() {
  std::error_code ec;
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "vornelith-migrate-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    throw MigrateError("create scratch directory " + utf8::to_valid(templ) + ": " + std::strerror(errno));
  }
  root_ = templ;
  work_ = root_ / "work";
  if (::mkdir(work_.c_str(), 0700) != 0) {
    const int err = errno;
    stdfs::remove_all(root_, ec);
    throw MigrateError("create scratch directory " + utf8::to_valid(work_.native()) + ": " + std::strerror(err));
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  stdfs::remove_all(root_, ec);
}

}  // namespace vornelith::migrate
