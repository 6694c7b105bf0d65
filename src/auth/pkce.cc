/*
 * Generates the secret strings of a PKCE login from the system's random bytes, hashes the verifier
 * into its challenge, and compares two texts without stopping at the first mismatch.
 */
#include "auth/pkce.h"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quorvel::auth {

std::string RandB64(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) {
    std::fprintf(stderr, "quorvel: cryptographic random source unavailable: %s\n",
                 bytes.error().what());
    std::exit(1);
  }
  return base::Base64URLEncode(*bytes);
}

// Base64url carries 6 bits per character, so 32 bytes (256 bits) need 43.
std::string NewVerifier() { return RandB64(32); }
std::string NewState() { return RandB64(16); }

std::string ChallengeS256(const std::string& verifier) {
  auto sum = base::Sha256Sum(verifier);
  return base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Differences accumulate and are tested only after the loop.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace quorvel::auth
