// LocalChanges: what lookups and the refresher need to know about local
// changes that the service has not seen yet. Read-only apart from
// NoteMutation; implemented by the write-back (writeback.h), whose one lock
// guards the pins and counters behind it.
//
// Thread-safe: every method may be called from any thread, also inside a
// database transaction (the write-back's lock is taken after, never around,
// a database statement).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::cache {

class LocalChanges {
 public:
  virtual ~LocalChanges() = default;

  // Whether the path (normalised here) is pinned: it has an unflushed journal row,
  // is the parent directory of such a path, or is open for writing. The
  // mirror trusts itself for a pinned path and never asks the service.
  virtual bool Pinned(std::string_view path) const = 0;
  // The mutation generation: a background answer from the service is
  // applied only when it has not moved since its request was sent.
  virtual int64_t Gen() const = 0;
  // Whether background revalidation may run at all: nothing unflushed and
  // no local change for a short while.
  virtual bool IdleForRefresh() const = 0;
  // Records a local change before it touches the database: bumps the
  // generation and stamps the time of the latest change.
  virtual void NoteMutation() = 0;
};

}  // namespace quorvel::cache
