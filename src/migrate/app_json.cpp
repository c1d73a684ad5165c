#include "migrate/app_json.hpp"

#include "common/time.hpp"

namespace vornelith::migrate {

void emit_app_json(std::ostream& out, std::string_view event, const codec::Json& payload) {
  codec::Json line = codec::Json::object();
  line["event"] = std::string(event);
  line["timestamp"] = now_rfc3339();
  line["payload"] = payload.is_null() ? codec::Json::object() : payload;
  // Payloads hold only text, numbers, booleans, arrays and objects; invalid UTF-8 is replaced.
  out << line.dump(-1, ' ', false, codec::Json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace vornelith::migrate
