/*
 * Returns QUORVEL_VERSION as defined by the build, or "dev" without it.
 */
#include "base/version.h"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "dev"
#endif

namespace quorvel {

const char* Version() { return QUORVEL_VERSION; }

}  // namespace quorvel
