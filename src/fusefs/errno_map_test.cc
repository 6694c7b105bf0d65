/*
 * Checks Errno against one table of errors and expected numbers, then the no-error inputs and
 * ErrnoOf. The rows build errors as the cache, the local file calls, the database and the service
 * would, both bare and wrapped, so they also pin down that base::Wrap doesn't hide the cause.
 */
#include "fusefs/errno_map.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "api/api_error.h"
#include "base/context.h"
#include "cache/cache.h"
#include "cache/db/db.h"
#include "cache/db/errors.h"

namespace quorvel::fusefs {
namespace {

TEST(ErrnoTest, MapsEveryKindOfError) {
  using base::Error;
  // Builds a service error from a status and a code; the message is a fixed "m", so a row's
  // outcome can only come from the other two.
  auto api = [](int status, std::string code) {
    return api::MakeAPIError(status, std::move(code), "m");
  };
  struct Case {
    const char* what;
    Error err;
    int want;
  };
  // Several rows fix precedence. Status 404 beats its code (EPERM still gives -ENOENT), while a
  // known code beats 500, and 409 gives -EAGAIN with ECONFLICT but -EEXIST with no code. Of the
  // local errors, only the out-of-space and quota ones keep their meaning: ENOENT from opening a
  // local file must be -EIO, or a damaged cache would look like a missing path.
  const Case cases[] = {
      {"not found", cache::ErrNotFound, -ENOENT},
      {"cache disk full", base::Wrap(base::ErrnoError("write", "/c/w", ENOSPC), "commit"), -ENOSPC},
      {"quota", base::ErrnoError("write", "/c/w", EDQUOT), -EDQUOT},
      {"database full", Error("sql: full", std::make_shared<cache::SqliteDetail>(SQLITE_FULL)),
       -ENOSPC},
      {"other local errors", base::ErrnoError("read", "/c/w", EBADF), -EIO},
      {"wrapped not found", base::Wrap(cache::ErrNotFound, "lookup /x"), -ENOENT},
      {"not empty", cache::ErrNotEmpty, -ENOTEMPTY},
      {"is dir", base::Wrap(cache::ErrIsDir, "open"), -EISDIR},
      {"404 whatever the code", api(404, "EPERM"), -ENOENT},
      {"code ENOENT on 500", api(500, "ENOENT"), -ENOENT},
      {"code EPERM beats 500", api(500, "EPERM"), -EPERM},
      {"code EEXIST", api(400, "EEXIST"), -EEXIST},
      {"code EISDIR", api(400, "EISDIR"), -EISDIR},
      {"code EINVAL", api(409, "EINVAL"), -EINVAL},
      {"code ENOTDIR", api(400, "ENOTDIR"), -ENOTDIR},
      {"code ECONFLICT on 409", api(409, "ECONFLICT"), -EAGAIN},
      {"code ENOTEMPTY", api(409, "ENOTEMPTY"), -ENOTEMPTY},
      {"code compared byte for byte", api(500, "eperm"), -EIO},
      {"400 without code", api(400, ""), -EINVAL},
      {"401", api(401, ""), -EACCES},
      {"403 unknown code", api(403, "EWHAT"), -EACCES},
      {"409 empty code", api(409, ""), -EEXIST},
      {"path too long for the request line", api(414, ""), -ENAMETOOLONG},
      {"500 no code", api(500, ""), -EIO},
      {"wrapped api error", base::Wrap(api(403, ""), "entry /a"), -EACCES},
      {"deadline", base::ErrDeadlineExceeded, -EIO},
      {"canceled", base::Wrap(base::ErrCanceled, "fetch"), -EIO},
      {"database", base::Error("sql: database is closed"), -EIO},
      {"file", base::ErrnoError("open", "/b", ENOENT), -EIO},
  };
  for (const Case& c : cases) EXPECT_EQ(Errno(c.err), c.want) << c.what;
  // A null pointer selects the pointer overload and means no error.
  EXPECT_EQ(Errno(nullptr), 0);
  EXPECT_EQ(ErrnoOf(base::Status()), 0);
  EXPECT_EQ(ErrnoOf(base::Result<int>(std::unexpected(cache::ErrNotFound))), -ENOENT);
}

}  // namespace
}  // namespace quorvel::fusefs
