/*
 * Draws n bytes from OpenSSL's generator into a string, failing when it reports an error; n of
 * zero gives an empty string.
 */
#include "base/random.h"

#include <openssl/rand.h>

namespace quorvel::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error("crypto/rand: random source unavailable"));
  }
  return out;
}

}  // namespace quorvel::base
