#include "fusefs/errno_map.h"

#include <sqlite3.h>

#include <cerrno>
#include <string_view>

#include "api/api_error.h"
#include "cache/cache.h"
#include "cache/db.h"
#include "cache/errors.h"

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
    default:
      return EIO;
  }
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
  if (api == nullptr) return -EIO;
  if (int e = CodeErrno(api->code); e != 0) return -e;
  return -StatusErrno(api->status);
}

int Errno(const base::Error& err) { return Errno(&err); }

}  // namespace quorvel::fusefs
