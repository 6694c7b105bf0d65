// The version text stamped into the program when it is built.
#pragma once

namespace quorvel {

const char* Version();

}  // namespace quorvel
