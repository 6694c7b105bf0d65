// NeededIds: where the blob store learns which object ids the mirror's
// queued local changes still name, so that eviction spares them. The
// write-back's journal answers; the store never reads the journal itself.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::cache {

class NeededIds {
 public:
  virtual ~NeededIds() = default;
  // Every object id a queued change names; an error when they cannot be
  // read (the store then evicts nothing that could be needed).
  virtual base::Result<std::vector<std::string>> NeededObjectIds() = 0;
};

}  // namespace quorvel::cache
