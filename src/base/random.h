// The cryptographic random source.
#pragma once

#include <string>

#include "base/error.h"

namespace quorvel::base {

// n bytes from the operating system's cryptographic generator.
Result<std::string> RandomBytes(size_t n);

}  // namespace quorvel::base
