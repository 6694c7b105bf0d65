// What a file change's content is: the object it names must be held for the
// repository (for a chunked file: the manifest and every chunk it lists),
// and its size and media type come from the stored bytes, not the request.
#include "chunk/manifest.h"
#include "server/http_error.h"
#include "server/store.h"

namespace quorvel::server {

using base::Fail;

namespace {

constexpr size_t kSniffLen = 8192;

void Sniff(std::string_view head, ContentInfo& ci) {
  bool binary = head.find('\0') != std::string_view::npos;
  if (!binary) {
    // A multi-byte sequence cut off by the end of the sample does not count.
    std::string_view s = head;
    if (head.size() == kSniffLen) {
      for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) s = s.substr(0, s.size() - back);
        break;
      }
    }
    binary = !IsValidUtf8(s);
  }
  ci.binary = binary;
  if (head.empty()) {
    ci.mime = "text/plain; charset=utf-8";
  } else if (head.starts_with("\x89PNG")) {
    ci.mime = "image/png";
  } else if (head.starts_with("%PDF-")) {
    ci.mime = "application/pdf";
  } else if (head.starts_with("\x1f\x8b")) {
    ci.mime = "application/gzip";
  } else {
    ci.mime = binary ? "application/octet-stream" : "text/plain; charset=utf-8";
  }
}

}  // namespace

base::Result<ContentInfo> Store::ContentOfTx(int64_t repo_id, const std::string& oid,
                                             const std::string& encoding) {
  ContentInfo ci;
  ci.encoding = encoding;
  if (oid.empty()) {
    if (!encoding.empty()) return Fail(Invalid("an encoded file needs an object id"));
    Sniff("", ci);
    return ci;
  }
  ci.oid = oid;
  Stmt held(*db_, "SELECT 1 FROM repo_blobs WHERE repo_id=? AND oid=?");
  auto require = [&](const std::string& id) -> base::Status {
    held.Reset();
    held.Bind(1, repo_id).Bind(2, id);
    QV_ASSIGN_OR_RETURN(bool row, held.Step());
    if (!row || !blobs_.Has(id)) {
      return Fail(Invalid(fmt::format("blob {} is not on the server", id)));
    }
    return {};
  };
  QV_TRY(require(oid));
  if (encoding == "chunked") {
    QV_ASSIGN_OR_RETURN(std::string bytes, blobs_.Read(oid));
    auto m = chunk::DecodeManifest(bytes);
    if (!m) return Fail(Invalid(fmt::format("blob {}: {}", oid, m.error().message())));
    for (const auto& c : m->chunks) QV_TRY(require(c.oid));
    ci.size = m->size;
    if (m->chunks.empty()) {
      Sniff("", ci);
    } else {
      QV_ASSIGN_OR_RETURN(std::string head, blobs_.ReadHead(m->chunks.front().oid, kSniffLen));
      Sniff(head, ci);
    }
    return ci;
  }
  if (!encoding.empty()) return Fail(Invalid(fmt::format("unknown encoding {:?}", encoding)));
  auto size = blobs_.Size(oid);
  if (!size) return Fail(Invalid(fmt::format("blob {} is not on the server", oid)));
  ci.size = *size;
  QV_ASSIGN_OR_RETURN(std::string head, blobs_.ReadHead(oid, kSniffLen));
  Sniff(head, ci);
  return ci;
}

}  // namespace quorvel::server
