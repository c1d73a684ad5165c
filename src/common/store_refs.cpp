#include "common/store_refs.hpp"

namespace vornelith::store_refs {

namespace {

// `name` is below the directory `dir` by whole components.
bool below(std::string_view name, std::string_view dir) {
  return name.size() > dir.size() + 1 && name.starts_with(dir) && name[dir.size()] == '/';
}

}  // namespace

bool is_shared(std::string_view name) {
  for (auto dir : kSharedRefDirs)
    if (below(name, dir)) return true;
  return false;
}

bool is_session_own(std::string_view name, std::string_view short_sid) {
  if (short_sid.empty() || short_sid.find('/') != std::string_view::npos) return false;
  for (auto dir : kSessionRefDirs) {
    if (!below(name, dir)) continue;
    std::string_view rest = name.substr(dir.size() + 1);
    if (below(rest, short_sid)) return true;
  }
  return false;
}

bool is_visible_to(std::string_view name, std::string_view short_sid) {
  return is_shared(name) || is_session_own(name, short_sid);
}

std::vector<std::string> session_ref_dirs(std::string_view short_sid) {
  std::vector<std::string> out;
  for (auto dir : kSessionRefDirs) out.push_back(std::string(dir) + "/" + std::string(short_sid));
  return out;
}

}  // namespace vornelith::store_refs
