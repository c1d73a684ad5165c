#include "db/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace vornelith::db {

namespace {

// The database and its -wal and -shm files hold user data: owner only.
void restrict_file_modes(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = file.native() + suffix;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 0077) == 0) continue;
    if (::chmod(name.c_str(), st.st_mode & 0700) != 0)
      log::get("vornelith::db")
          ->warn("Failed to make {} private: {}", utf8::to_valid(name), std::strerror(errno));
  }
}

}  // namespace

std::string connection_string_for(const std::filesystem::path& file, bool create) {
  std::string text = utf8::to_valid(file.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return "sqlite:" + text + (create ? "?mode=rwc" : "?mode=rw");
}

Database Database::open(const std::filesystem::path& file, const Options& options) {
  auto shared = std::make_shared<Shared>();
  shared->path = file;
  shared->connection_string = connection_string_for(file, options.connection.create);
  log::get("vornelith::db")->debug("Opening database {}", shared->connection_string);

  // Create a missing file with owner-only permissions before SQLite does (it would use 0644);
  // its -wal and -shm files take the database file's permissions. When this fails, SQLite's own
  // open below reports why.
  if (options.connection.create) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  Connection::Settings settings = options.connection;
  shared->pool = Pool::open([file, settings] { return Connection::open(file, settings); }, options.pool);
  restrict_file_modes(file);
  return Database(std::move(shared));
}

}  // namespace vornelith::db
