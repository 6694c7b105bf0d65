// SHA-256 over OpenSSL, incremental or in one call. Object ids are the
// lower-case hex of the digest of an object's plain bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorvel::base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The 32-byte digest; the hasher starts over afterwards.
  std::array<uint8_t, 32> Finish();
  std::string FinishHex();

 private:
  evp_md_ctx_st* ctx_;
};

std::string Sha256Hex(std::string_view data);
std::array<uint8_t, 32> Sha256Sum(std::string_view data);

}  // namespace quorvel::base
