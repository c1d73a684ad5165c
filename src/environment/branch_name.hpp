#pragma once
// Random branch names of the form adjective-noun ("amber-delta").

#include <string>
#include <string_view>
#include <vector>

namespace vornelith::environment::branch_name {

// The fixed word lists, in their order.
const std::vector<std::string_view>& adjectives();
const std::vector<std::string_view>& nouns();

// One adjective and one noun drawn uniformly and independently; never fails.
std::string generate_branch_name();

}  // namespace vornelith::environment::branch_name
