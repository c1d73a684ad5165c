#include "quillon/models/record.hpp"

namespace vornelith::quillon {

std::string write_json_text(const Json& tree) { return codec::dump(tree); }

}  // namespace vornelith::quillon
