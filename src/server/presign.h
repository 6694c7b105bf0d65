// Signed, expiring blob URLs: the server hands them out from the presign
// endpoints and accepts them on /blobs/<oid> without a bearer token.
//
// A URL carries the operation, the repository, the expiry (Unix seconds)
// and an HMAC-SHA256 over all of them and the object id. The key is made
// from the cryptographic random source at first start and kept in the data
// directory ("presign.key", mode 0600). Thread-safe: immutable after Load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::server {

struct PresignedTarget {
  std::string op;  // "get" or "put"
  int64_t repo_id = 0;
  std::string oid;
  int64_t expires_unix = 0;
};

class Presigner {
 public:
  // Reads the key from data_dir/presign.key, creating it when missing.
  static base::Result<Presigner> Load(const std::string& data_dir);

  // A relative URL ("/blobs/<oid>?...") for the target.
  std::string Url(const PresignedTarget& t) const;
  // Checks the signature and the expiry against `now_unix`; 403 errors.
  base::Status Verify(const PresignedTarget& t, std::string_view sig, int64_t now_unix) const;

 private:
  explicit Presigner(std::string key) : key_(std::move(key)) {}
  std::string Sign(const PresignedTarget& t) const;
  std::string key_;
};

}  // namespace quorvel::server
