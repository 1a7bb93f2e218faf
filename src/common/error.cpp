#include "qel/error.h"

namespace qel {

FatalError::FatalError(std::string_view fixed_text, std::string_view cause)
    : std::runtime_error(std::string(fixed_text) + ": " + std::string(cause)) {}

std::string describe_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string to_string(const IoError& e) {
  if (e.context.empty()) return describe_error(e.code);
  return e.context + ": " + describe_error(e.code);
}

}  // namespace qel
