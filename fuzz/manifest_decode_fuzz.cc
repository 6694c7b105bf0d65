// DecodeManifest of arbitrary bytes: a manifest it accepts re-encodes to the
// same bytes (up to the unchecked reserved bytes) and keeps its invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "chunk/manifest.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Result<chunk::Manifest> m = chunk::DecodeManifest(in);
  if (!m) return 0;
  if (!chunk::LooksLikeManifest(in)) abort();
  std::string want(in);
  want[5] = want[6] = want[7] = 0;
  if (m->Encode() != want) abort();
  int64_t sum = 0;
  for (const chunk::Entry& e : m->chunks) {
    if (e.len < 0 || !base::IsObjectId(e.oid)) abort();
    sum += e.len;
  }
  if (sum != m->size) abort();
  return 0;
}
