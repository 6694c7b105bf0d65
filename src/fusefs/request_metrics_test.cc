#include "fusefs/request_metrics.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/metrics.h"

namespace quorvel::fusefs {
namespace {

void Answer(int err) { NoteReplyError(err); }

// Each request counts once, and as an error only when its own answer was
// one: an error noted outside a request does not leak into the next.
TEST(RequestMetricsTest, CountsRequestsAndTheirErrors) {
  const OpMetrics& m = MetricsOf(Op::kAccess);
  const uint64_t requests = m.requests->Value();
  const uint64_t errors = m.errors->Value();
  const uint64_t observed = m.seconds->Read().cumulative.back();

  Timed<Op::kAccess, Answer>::Call(ENOENT);
  Timed<Op::kAccess, Answer>::Call(0);
  NoteReplyError(EIO);
  Timed<Op::kAccess, Answer>::Call(0);

  EXPECT_EQ(m.requests->Value() - requests, 3u);
  EXPECT_EQ(m.errors->Value() - errors, 1u);
  EXPECT_EQ(m.seconds->Read().cumulative.back() - observed, 3u);
  EXPECT_STREQ(OpName(Op::kAccess), "access");
  EXPECT_STREQ(OpName(Op::kForgetMulti), "forget_multi");
}

}  // namespace
}  // namespace quorvel::fusefs
