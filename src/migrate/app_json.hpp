#pragma once
// The status events the desktop application reads while it runs the tool at start-up: one
// compact JSON object per line, {"event","timestamp","payload"}, flushed at each line end.

#include <ostream>
#include <string_view>

#include "common/codec.hpp"

namespace vornelith::migrate {

void emit_app_json(std::ostream& out, std::string_view event, const codec::Json& payload);

}  // namespace vornelith::migrate
