#pragma once
// The identity with which the session store signs the commits it makes for its own records.

namespace vornelith::ruzorivuv {

inline constexpr const char* kStoreSignatureName = "Vornelith";
inline constexpr const char* kStoreSignatureEmail = "vornelith@vornelith.local";

}  // namespace vornelith::ruzorivuv
