/*
 * Signs blob requests with a key kept on disk and checks them later without storing anything per
 * URL. Url and Verify both rely on Sign, so changing its message format invalidates URLs already
 * handed out. Load supplies the key both need.
 */
#include "server/presign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/random.h"
#include "server/http_error.h"

namespace quorvel::server {

using base::Fail;

namespace {
constexpr size_t kKeyLen = 32;
}

base::Result<Presigner> Presigner::Load(const std::string& data_dir) {
  std::string path = base::JoinPath({data_dir, "presign.key"});
  auto key = base::ReadFile(path);
  if (key && key->size() == kKeyLen) return Presigner(std::move(*key));
  // A missing file or a key of the wrong length falls through to a fresh key, which voids earlier
  // URLs; other read errors stop here, leaving the stored key untouched.
  if (!key && base::ErrnoOf(key.error()) != ENOENT) return Fail(key.error());
  QV_ASSIGN_OR_RETURN(std::string fresh, base::RandomBytes(kKeyLen));
  QV_TRY(base::WriteFileAtomic(path, fresh, 0600));
  return Presigner(std::move(fresh));
}

std::string Presigner::Sign(const PresignedTarget& t) const {
  std::string msg = fmt::format("{}\n{}\n{}\n{}", t.op, t.repo_id, t.oid, t.expires_unix);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Presigner::Url(const PresignedTarget& t) const {
  return fmt::format("/blobs/{}?op={}&repo={}&exp={}&sig={}", t.oid, t.op, t.repo_id,
                     t.expires_unix, Sign(t));
}

base::Status Presigner::Verify(const PresignedTarget& t, std::string_view sig,
                               int64_t now_unix) const {
  std::string want = Sign(t);
  // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Fail(HttpError(403, "EPERM", "bad signature"));
  }
  // The expiry second itself still passes: with expires_unix 100, 100 is accepted and 101 refused.
  if (now_unix > t.expires_unix) return Fail(HttpError(403, "EPERM", "the signed URL has expired"));
  return {};
}

}  // namespace quorvel::server
