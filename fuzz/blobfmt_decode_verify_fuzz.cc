// DecodeVerify of arbitrary bytes against an id that matches the decoded
// content, the bytes themselves, or nothing: whatever it returns hashes to
// the id.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/sha256.h"
#include "blobfmt/decode.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string oid;
  switch (data[0] % 3) {
    case 0:
      if (auto plain = blobfmt::Decode(in)) oid = base::Sha256Hex(*plain);
      break;
    case 1:
      oid = base::Sha256Hex(in);
      break;
    default:
      oid = base::HexEncode(in.substr(0, 32));
      break;
  }
  base::Result<std::string> out = blobfmt::DecodeVerify(in, oid);
  if (out && base::Sha256Hex(*out) != oid) abort();
  if (!out && out.error().message().rfind("blobfmt: blob " + oid, 0) != 0) abort();
  return 0;
}
