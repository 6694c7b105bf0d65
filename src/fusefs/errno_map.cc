#include "fusefs/errno_map.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "api/api_error.h"
#include "base/log.h"
#include "cache/cache.h"
#include "cache/db/db.h"
#include "cache/db/errors.h"

namespace quorvel::fusefs {

namespace {

// The error number named by the service's error code, or 0 for a code the
// adapter does not translate. Codes compare byte for byte.
int CodeErrno(std::string_view code) {
  struct Row {
    std::string_view code;
    int err;
  };
  static constexpr Row kCodes[] = {
      {"EPERM", EPERM},   {"EEXIST", EEXIST},   {"EISDIR", EISDIR},    {"EINVAL", EINVAL},
      {"ENOENT", ENOENT}, {"ENOTDIR", ENOTDIR}, {"ECONFLICT", EAGAIN}, {"ENOTEMPTY", ENOTEMPTY},
  };
  for (const Row& r : kCodes) {
    if (r.code == code) return r.err;
  }
  return 0;
}

int StatusErrno(int status) {
  switch (status) {
    case 400:
      return EINVAL;
    case 401:
    case 403:
      return EACCES;
    case 404:
      return ENOENT;
    case 409:
      return EEXIST;
    case 414:
      // The path does not fit the request line the service reads: a tree
      // deeper than the service can be asked about.
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// An input/output error tells the application nothing of its cause, so
// the cause is logged: at most one line a second, counting the ones left
// out, so that a service that is down does not flood the log.
int LoggedEio(const base::Error& err) {
  static std::atomic<int64_t> last_ns{0};
  static std::atomic<int64_t> left_out{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_ns.load(std::memory_order_relaxed);
  if (now - last < 1'000'000'000 ||
      !last_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    left_out.fetch_add(1, std::memory_order_relaxed);
    return -EIO;
  }
  const int64_t more = left_out.exchange(0, std::memory_order_relaxed);
  base::Logger("quorvel-fs: ")
      .Print(more == 0 ? fmt::format("request failed (EIO): {}", err.message())
                       : fmt::format("request failed (EIO): {} (and {} more since the last such "
                                     "line)",
                                     err.message(), more));
  return -EIO;
}

}  // namespace

int Errno(const base::Error* err) {
  if (err == nullptr) return 0;
  if (err->Is(cache::ErrNotFound) || api::IsNotFound(*err)) return -ENOENT;
  if (err->Is(cache::ErrNotEmpty)) return -ENOTEMPTY;
  if (err->Is(cache::ErrIsDir)) return -EISDIR;
  // A full cache disk is the writer's to see: the call that needed the
  // space fails with it, not with an input/output error.
  if (int e = base::ErrnoOf(*err); e == ENOSPC || e == EDQUOT) return -e;
  if (const auto* sql = err->As<cache::SqliteDetail>(); sql && (sql->code & 0xff) == SQLITE_FULL)
    return -ENOSPC;
  const api::APIError* api = err->As<api::APIError>();
  if (api == nullptr) return LoggedEio(*err);
  if (int e = CodeErrno(api->code); e != 0) return -e;
  if (int e = StatusErrno(api->status); e != EIO) return -e;
  return LoggedEio(*err);
}

int Errno(const base::Error& err) { return Errno(&err); }

}  // namespace quorvel::fusefs
