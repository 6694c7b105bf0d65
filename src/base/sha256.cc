/*
 * Wraps OpenSSL's digest calls: a context fed piece by piece for streamed input, and a one-call
 * form for data already in memory. The object owns its context from constructor to destructor, and
 * both forms share the same hex encoding step.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace quorvel::base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t n) {
  // An empty view may hold a null pointer, so zero-length input is not passed on.
  if (n > 0) EVP_DigestUpdate(ctx_, data, n);
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  // A finalized context takes no more data until it is initialized again; doing so here lets the
  // next Update begin a new message.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::FinishHex() {
  auto d = Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::array<uint8_t, 32> Sha256Sum(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256Sum(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace quorvel::base
