#pragma once
// Credential columns at rest: written in the vault's protected form, read back in plain (a legacy
// plain value reads unchanged). Failures name the column, never the value.

#include <optional>
#include <string>
#include <string_view>

namespace vornelith::db {

class Row;

std::string protect_credential(std::string_view column, const std::string& plain);
std::optional<std::string> protect_credential(std::string_view column, const std::optional<std::string>& plain);

std::string reveal_credential(const Row& row, std::string_view column);
std::optional<std::string> reveal_optional_credential(const Row& row, std::string_view column);

}  // namespace vornelith::db
