/*
 * Implements the stream helpers and the adapters over memory, descriptors and std::istream. The
 * helpers take a read of 0 as the end of input, so an adapter may return 0 only there or for an
 * empty buffer. They stop at the first error, and the count moved before it is not reported.
 */
#include "base/io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <istream>

namespace quorvel::base {

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    QV_ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<uint64_t> Copy(Reader& r, Writer& w) {
  std::string buf(64 * 1024, '\0');
  uint64_t total = 0;
  for (;;) {
    QV_ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return total;
    QV_TRY(w.Write(std::string_view(buf.data(), n)));
    total += n;
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.data(), n, buf.data());
  data_.remove_prefix(n);
  return n;
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so offset_ has to be advanced here after
    // each read.
    ssize_t n = offset_ < 0 ? ::read(fd_, buf.data(), buf.size())
                            : ::pread(fd_, buf.data(), buf.size(), offset_);
    if (n >= 0) {
      if (offset_ >= 0) offset_ += n;
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return Fail(ErrnoError("read", name_, errno));
  }
}

Result<size_t> IstreamReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  size_t n = static_cast<size_t>(in_.gcount());
  // Reaching the end in the middle of a read sets failbit along with eofbit, so failbit counts as
  // an error only without eofbit. The bytes of that last short read are still returned.
  if (in_.bad() || (in_.fail() && !in_.eof())) return Fail(Error("read stream: i/o error"));
  return n;
}

Result<size_t> LimitReader::Read(std::span<char> buf) {
  if (left_ == 0 || buf.empty()) return size_t{0};
  // left_ is below buf.size() here, so the narrowing cast loses nothing.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  QV_ASSIGN_OR_RETURN(size_t n, r_.Read(buf));
  left_ -= n;
  return n;
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quorvel::base
