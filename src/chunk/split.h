// Cutting a stream into content-defined chunks.
//
// Split reads into one 8 MiB buffer and hands each chunk to `emit` as a view
// into that buffer (no copy), with the chunk's object id. Thread-safe in the
// sense that calls on different streams may run at once; each owns its
// buffer.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "chunk/manifest.h"

namespace quorvel::chunk {

inline constexpr size_t kSplitBuffer = 8 * 1024 * 1024;

// Receives (object id, chunk bytes); the bytes are valid only during the call.
// An error stops the split and is returned by Split.
using EmitFn = std::function<base::Status(std::string_view oid, std::string_view chunk)>;

// Reads `r` to its end, cuts it with Cutter, calls `emit` for each chunk in
// order and returns the manifest. The first error of the reader or of `emit`
// is returned and no manifest; chunks already emitted stay where emit put
// them. An empty stream gives size 0 and no chunks.
base::Result<Manifest> Split(base::Reader& r, const EmitFn& emit);

}  // namespace quorvel::chunk
