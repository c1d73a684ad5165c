#pragma once
// The failure of the store's guards and repairs (hook, attributes fence, fsck, re-clone): an I/O
// or process error whose text names the operation, the path and the cause.

#include <stdexcept>
#include <string>
#include <system_error>

namespace vornelith::ruzorivuv {

class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& what, std::error_code code = std::make_error_code(std::errc::io_error))
      : std::runtime_error(what), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

}  // namespace vornelith::ruzorivuv
