#pragma once
// Finds the seams of the tree by reading its headers, so that the wiring table cannot fall behind.
// A seam is a place that tests fill and start-up must fill too (or whose empty value is the real
// road). The rule, over every header under the scanned directory (comments and literals ignored):
//
//   - a process-wide setter: a function at namespace scope whose name begins with "set_" and whose
//     parameters are all taken by value (no "&", no "*": a setter of an argument is no seam);
//     its key is "{innermost namespace}::{name}", e.g. "http::set_api_client";
//   - a scoped override: a class or struct whose name begins with "Scoped"; key
//     "{innermost namespace}::{name}", e.g. "issues::ScopedTrackerEndpoints";
//   - a function member: a data member whose type holds `std::function` (or the name of an alias
//     of it declared in the tree, `using X = std::function<...>`, not followed by "::") in a
//     class of state/app_state.hpp, or
//     in a class whose name ends with "Options", "Hooks" or "Services" (the services' option
//     records); key "{innermost namespace}::{class}::{member}", nested classes joined, e.g.
//     "state::AppState::open_url", "sandbox::SandboxManager::Options::detect".
//
// A seam has a row when some row name of the table holds its key as a whole: the characters just
// before and after it are no letter, digit or "_" (a "::" before it is fine, so "local_domains::trust::
// set_paths" holds "trust::set_paths").

#include <filesystem>
#include <string>
#include <vector>

namespace vornelith::testing::e2e {

struct FoundSeam {
  std::string key;   // as above
  std::string kind;  // "process-wide setter", "scoped override", "function member"
  std::string where; // "http/client.hpp:116", relative to the scanned directory
};

// Every seam under `root`, in path order and then line order.
std::vector<FoundSeam> scan_seams(const std::filesystem::path& root);

// Whether `row` holds `key` as a whole (see above).
bool row_names_seam(const std::string& row, const std::string& key);

// The seams no row names, each as "{where}: {kind} `{key}` has no row in the wiring table".
std::vector<std::string> seams_without_rows(const std::vector<FoundSeam>& seams, const std::vector<std::string>& rows);

}  // namespace vornelith::testing::e2e
