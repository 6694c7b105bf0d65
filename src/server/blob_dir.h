// The content-addressed blob directory of the data directory: one file per
// object id (the SHA-256 of the plain content), kept plain, in 256 fan-out
// directories, written through scratch files in tmp/ and renamed into place.
//
// Only ids that pass base::IsObjectId ever become file names, so a request
// can never name a file outside the directory. Thread-safe: files appear
// atomically and are never changed once in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace quorvel::server {

// The largest object the client stores whole (larger files are chunked, and
// chunks are at most 4 MiB): the cap on a file written by /fs/upload and on
// the plain size a compressed container may declare.
inline constexpr size_t kMaxBlobSize = 8u << 20;

class BlobDir {
 public:
  // Creates root/ and root/tmp/ when missing.
  static base::Result<BlobDir> Open(const std::string& root);

  bool Has(std::string_view oid) const;
  // Size of the stored plain content, or nullopt when not held.
  std::optional<int64_t> Size(std::string_view oid) const;
  // The plain content (ErrNotFound-like 404 error when not held).
  base::Result<std::string> Read(std::string_view oid) const;
  // At most `n` leading bytes of the content.
  base::Result<std::string> ReadHead(std::string_view oid, size_t n) const;

  // Stores `plain` under `oid` after checking that it hashes to the id.
  base::Status Put(std::string_view oid, std::string_view plain) const;
  // The plain content of a blob as it travels (plain or container form),
  // verified against `oid`: 400 EINVAL when it does not match, 413 EFBIG
  // when a container declares more than kMaxBlobSize bytes (it is refused
  // before anything is decoded).
  static base::Result<std::string> DecodeWire(std::string_view oid, std::string_view wire);
  // A descriptor to read the stored content from (404 when not held).
  base::Result<base::Fd> OpenRead(std::string_view oid) const;

  // Accepts a blob as it travels (plain or container form), verifies it
  // against `oid` and stores its plain content; 400 EINVAL when it does not
  // match. Returns the plain size.
  base::Result<int64_t> PutWire(std::string_view oid, std::string_view wire) const;

  std::string PathOf(std::string_view oid) const;

 private:
  explicit BlobDir(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

}  // namespace quorvel::server
