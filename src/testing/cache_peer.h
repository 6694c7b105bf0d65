// CacheTestPeer: the parts behind a Cache's façade (cache_parts.h), for the
// cache's own tests and benchmarks, which check and drive the parts one by
// one. Production code reaches the parts only through the façade.
#pragma once

#include "cache/cache.h"
#include "cache/cache_parts.h"

namespace quorvel::cache {

class CacheTestPeer {
 public:
  // Valid until `c` is destroyed.
  static CacheParts& Parts(Cache& c) { return *c.parts_; }
};

inline CacheParts& PartsOf(Cache& c) { return CacheTestPeer::Parts(c); }

}  // namespace quorvel::cache
