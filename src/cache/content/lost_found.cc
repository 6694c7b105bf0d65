/*
 * Moves a file into a directory without overwriting anything there, and builds the strings such
 * file names are made from. The move tries a hard link first and falls back to an exclusive-create
 * copy, and both report a taken name as EEXIST, which drives the numbered retries. The source is
 * unlinked only after one of them has succeeded.
 */
#include "cache/content/lost_found.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/file.h"
#include "base/io.h"

namespace quorvel::cache {

namespace {

// Copies the file `from` to a new file `to` (mode 0600), synced.
base::Status CopyToNew(const std::string& from, const std::string& to) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Fail(base::ErrnoError("open", from, errno));
  // O_EXCL makes a taken name fail with EEXIST, which MoveToLostFound answers by trying the next
  // suffix.
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return base::Fail(base::ErrnoError("create", to, errno));
  base::FdReader r(in.get(), from);
  base::FdWriter w(out.get(), to);
  if (auto n = base::Copy(r, w); !n) {
    ::unlink(to.c_str());
    return base::Fail(n.error());
  }
  // Synced before returning because the caller then removes the source, leaving this as the only
  // copy.
  if (::fsync(out.get()) != 0) return base::Fail(base::ErrnoError("sync", to, errno));
  return {};
}

}  // namespace

std::string LostFoundStem(std::string_view repo, std::string_view path) {
  std::string out;
  auto add = [&out](std::string_view s) {
    for (char ch : s) {
      if (ch == '/') {
        out += "%2F";
      } else if (ch == '%') {
        // Escaped too, so a literal "%2F" in a name becomes "%252F" and differs from an encoded
        // slash.
        out += "%25";
      } else {
        out += ch;
      }
    }
  };
  // No separator is added: "o/r" and "/d/f" join through the path's own leading slash.
  add(repo);
  add(path);
  constexpr size_t kMax = 180;  // leaves room for the stamp within NAME_MAX
  // 200 bytes become the first 90, "..." and the last 90, 183 in all.
  if (out.size() > kMax) out = out.substr(0, kMax / 2) + "..." + out.substr(out.size() - kMax / 2);
  return out;
}

std::string FileStamp(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  // Zero-padded fixed widths; 1'500'000'000 gives "19700101T000001.500000000Z".
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1'000'000'000);
}

base::Result<std::string> MoveToLostFound(const std::string& from, const std::string& dir,
                                          const std::string& stem) {
  QV_TRY(base::MakeDirs(dir, 0700));
  for (int n = 1;; ++n) {
    std::string dest = dir + "/" + (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    // Unlike rename, link never replaces an existing destination.
    int rc = ::link(from.c_str(), dest.c_str());
    // At n = 100 a taken name stops the retries and is returned as the error below.
    if (rc != 0 && errno == EEXIST && n < 100) continue;
    if (rc != 0 && errno != EXDEV && errno != EPERM) {
      return base::Fail(base::ErrnoError("link", dest, errno));
    }
    if (rc != 0) {  // another file system, or no hard links there: copy
      if (auto st = CopyToNew(from, dest); !st) {
        if (base::ErrnoOf(st.error()) == EEXIST && n < 100) continue;
        return base::Fail(st.error());
      }
    }
    ::unlink(from.c_str());
    return dest;
  }
}

}  // namespace quorvel::cache
