/*
 * Sends a directory move once and, when the failure leaves its outcome open, finds it out by
 * looking up both names. Success is reported only if the new name holds an entry and the old one
 * is empty; otherwise the move's own error comes back.
 */
#include "cache/writeback/move_on_service.h"

#include <chrono>
#include <optional>

#include "api/api_error.h"
#include "base/quote.h"

namespace quorvel::cache {

namespace {

constexpr auto kMoveOutcomeTimeout = std::chrono::seconds(30);

base::Result<api::Entry> MoveOutcome(const base::Context& caller, api::Source& src, const Env& env,
                                     std::string_view source_id, const std::string& from,
                                     const std::string& to, const base::Error& lost) {
  const base::Context ctx = base::Context::Background().WithTimeout(kMoveOutcomeTimeout);
  // Only a cancel is forwarded: a caller whose deadline has passed is done too, and ending there
  // would waste the fresh timeout.
  const base::Context::Registration follow = caller.OnDone([&caller, &ctx] {
    std::optional<base::Error> why = caller.Err();
    if (why && why->Is(base::ErrCanceled)) ctx.Cancel();
  });
  base::Result<std::optional<api::Entry>> at_new = src.Entry(ctx, to);
  if (!at_new || !*at_new) return base::Fail(lost);
  // Guards against an unrelated entry at the target. An empty or pending id cannot be compared, so
  // the old name alone decides.
  if (!source_id.empty() && !source_id.starts_with("pending:") &&
      (*at_new)->inode_id != source_id) {
    return base::Fail(lost);
  }
  base::Result<std::optional<api::Entry>> at_old = src.Entry(ctx, from);
  // A failed look-up proves nothing, so it counts like a source still in place.
  if (!at_old || *at_old) return base::Fail(lost);
  env.Logf("cache: the answer to the move of {} to {} was lost ({}); the service has moved it",
           base::Quote(from), base::Quote(to), lost.message());
  return std::move(**at_new);
}

}  // namespace

base::Result<api::Entry> MoveOnService(const base::Context& ctx, api::Source& src, const Env& env,
                                       const std::string& from, const std::string& to,
                                       bool overwrite, std::string_view source_id) {
  base::Result<api::Entry> asked = src.Move(ctx, from, to, "", overwrite);
  if (asked) return asked;
  const api::APIError* refused = asked.error().As<api::APIError>();
  // A 409 is returned as it is, while a 503 or an error without a status is looked into.
  if (refused == nullptr || api::IsNotFound(asked.error()) || refused->status >= 500) {
    return MoveOutcome(ctx, src, env, source_id, from, to, asked.error());
  }
  return asked;
}

}  // namespace quorvel::cache
