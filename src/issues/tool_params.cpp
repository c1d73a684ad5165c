#include "issues/tool_params.hpp"

#include <string>

namespace vornelith::issues {

namespace {

template <class T>
T decode_params(const codec::Json& arguments) {
  constexpr size_t n = codec::kFieldCount<T>;
  try {
    if (arguments.is_array() && arguments.size() < n)
      throw codec::DecodeError("invalid length " + std::to_string(arguments.size()) + ", expected struct " +
                               std::string(T::kRecordName) + " with " + std::to_string(n) + " elements");
    return codec::decode<T>(arguments);
  } catch (const codec::DecodeError& e) {
    throw InvalidToolParams(e.what());
  }
}

}  // namespace

ExcavatorAddParams decode_excavator_add_params(const codec::Json& arguments) {
  return decode_params<ExcavatorAddParams>(arguments);
}

CreateIssueParams decode_create_issue_params(const codec::Json& arguments) {
  auto params = decode_params<CreateIssueParams>(arguments);
  if (params.custom_fields && !params.custom_fields->is_object())
    throw InvalidToolParams("invalid type: " + codec::describe(*params.custom_fields) + ", expected a map");
  return params;
}

}  // namespace vornelith::issues

VORNELITH_CODEC_INSTANTIATE(vornelith::issues::ExcavatorAddParams);
VORNELITH_CODEC_INSTANTIATE(vornelith::issues::CreateIssueParams);
