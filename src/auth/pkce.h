// The random values of the browser sign-in: a PKCE verifier with its S256
// challenge, and the state that ties the callback to this login.
#pragma once

#include <string>

namespace quorvel::auth {

// n random bytes as base64url without padding. Ends the process with a
// "quorvel: " message when the random source fails.
std::string RandB64(size_t n);
std::string NewVerifier();  // 43 characters
std::string NewState();     // 22 characters
// base64url (no padding) of SHA-256 of the verifier's characters.
std::string ChallengeS256(const std::string& verifier);

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

}  // namespace quorvel::auth
