// Service replies come from the network: decoding any text as an Entry, a
// TreePage or a SnapshotResult must never crash or throw, and a record that
// decodes must survive a round trip through its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/types.h"

namespace {

template <class T>
void Check(std::string_view text) {
  auto v = quorvel::api::DecodeJson<T>(text);
  if (!v) return;
  std::string again = quorvel::api::EncodeJson(*v);
  auto back = quorvel::api::DecodeJson<T>(again);
  if (!back) std::abort();
  // Invalid UTF-8 is replaced on encoding, so compare encodings, not values.
  if (quorvel::api::EncodeJson(*back) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Check<quorvel::api::Entry>(text);
  Check<quorvel::api::TreePage>(text);
  Check<quorvel::api::SnapshotResult>(text);
  (void)quorvel::api::DecodeXattrValue(text);
  return 0;
}
