// The fetch's refspecs from the session refs a remote advertises (one name a line, hostile): each
// is a refspec libgit2 parses, taking a ref below a safe session of refs/vornelith/sessions/ into
// that session's place below the run's incoming namespace, never a payload; every payload
// session named is a safe short id.

#include <git2.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "ruzorivuv/fetch_reconcile.hpp"
#include "ruzorivuv/sync_refs.hpp"

using namespace vornelith;
namespace bare_fetch = vornelith::ruzorivuv::bare_fetch;
namespace sync_refs = vornelith::ruzorivuv::sync_refs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] { return git_libgit2_init() > 0; }();
  (void)ready;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (size_t at = 0; at <= input.size();) {
    size_t nl = input.find('\n', at);
    if (nl == std::string_view::npos) nl = input.size();
    names.emplace_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  const std::string incoming = "refs/vornelith/incoming/run";
  auto specs = bare_fetch::session_refspecs(names, incoming);
  for (const auto& text : specs.store) {
    git_refspec* spec = nullptr;
    FUZZ_CHECK(git_refspec_parse(&spec, text.c_str(), 1) == 0, text);
    std::string src = git_refspec_src(spec), dst = git_refspec_dst(spec);
    const bool force = git_refspec_force(spec);
    git_refspec_free(spec);
    FUZZ_CHECK(force, text);
    FUZZ_CHECK(src.starts_with(sync_refs::kSessionsRoot), text);
    const std::string rest = src.substr(sync_refs::kSessionsRoot.size());
    FUZZ_CHECK(dst == incoming + "/sessions/" + rest, text);
    const size_t slash = rest.find('/');
    FUZZ_CHECK(slash != std::string::npos && sync_refs::is_safe_sid(rest.substr(0, slash)), text);
    const std::string tail = rest.substr(slash + 1);
    FUZZ_CHECK(tail != "payloads" && !tail.starts_with("payloads/"), text);
  }
  for (const auto& sid : specs.payloads) FUZZ_CHECK(sync_refs::is_safe_sid(sid), sid);
  return 0;
}
