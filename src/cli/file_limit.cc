/*
 * Raises the soft descriptor limit to the hard one, or to the number in /proc when the hard limit
 * is unlimited.
 */
#include "cli/file_limit.h"

#include <errno.h>
#include <sys/resource.h>

#include <cstdlib>

#include "base/file.h"

namespace quorvel::cli {

base::Status RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::ErrnoError("getrlimit", "RLIMIT_NOFILE", errno));
  }
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // An unlimited soft limit is refused; the kernel's ceiling is the most.
    auto text = base::ReadFile("/proc/sys/fs/nr_open");
    // Without a readable ceiling there is no target, so the limit stays and the call succeeds.
    if (!text) return {};
    want = std::strtoull(text->c_str(), nullptr, 10);
  }
  // Besides skipping needless calls, this keeps a ceiling parsed as 0 from lowering the limit.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Fail(base::ErrnoError("setrlimit", "RLIMIT_NOFILE", errno));
  }
  return {};
}

}  // namespace quorvel::cli
