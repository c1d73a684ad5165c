#include "common/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/fs.hpp"

namespace vornelith::proc {

std::optional<ProcessStat> read_stat(pid_t pid) {
  const fs::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  ProcessStat out;
  out.state = text[close + 2];
  // Fields 4 on: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime.
  std::istringstream rest(text.substr(close + 4));
  long long parent = 0;
  if (!(rest >> parent)) return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  std::string skipped;
  for (int field = 5; field < 22; ++field)
    if (!(rest >> skipped)) return out;
  rest >> out.start_time;
  return out;
}

std::string boot_id() {
  try {
    std::string text = fs::read_file("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    if (auto stat = read_stat(static_cast<pid_t>(pid))) out[static_cast<pid_t>(pid)] = stat->parent;
  }
  ::closedir(dir);
  return out;
}

std::optional<std::vector<pid_t>> children(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return std::nullopt;
  std::vector<pid_t> out;
  bool listed = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string text;
    try {
      text = fs::read_file(tasks + "/" + e->d_name + "/children");
    } catch (const std::exception&) {
      continue;  // a thread that ended meanwhile, or no such file at all
    }
    listed = true;
    std::istringstream words(text);
    for (long long child; words >> child;) out.push_back(static_cast<pid_t>(child));
  }
  ::closedir(dir);
  if (!listed) return std::nullopt;
  return out;
}

}  // namespace vornelith::proc
