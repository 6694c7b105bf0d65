// Turning either form of an object back into its plaintext.
//
// These functions meet bytes from the network and from disk: every malformed
// input yields an error value, the declared length is checked against the
// 1 GiB limit before any plaintext buffer is made, and no codec is allowed to
// produce more than the declared length plus one byte.
//
// Thread-safe: any number of calls may run at once; each borrows its own
// decoder from a pool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::blobfmt {

// Plain content comes back unchanged; a container is decoded. Errors: the
// header errors of ParseHeader (other than ErrNotContainer), "blobfmt:
// declared plaintext length %d exceeds limit", "blobfmt: deflate payload:
// <cause>", "blobfmt: zstd payload: <cause>", "blobfmt: plaintext length
// mismatch (header %d, decoded %d)".
base::Result<std::string> Decode(std::string_view data);

// Decode plus the object-id check: returns the plaintext when its lower-case
// hex SHA-256 equals `oid`; else the bytes themselves when they have a valid
// container header and hash to `oid`. Fails with "blobfmt: blob <oid>:
// <decode error>" when decoding failed, else with "blobfmt: blob <oid> failed
// integrity check after decode". `oid` is compared exactly (lower case).
base::Result<std::string> DecodeVerify(std::string_view data, std::string_view oid);

}  // namespace quorvel::blobfmt
