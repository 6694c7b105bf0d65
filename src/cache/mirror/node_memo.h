// NodeMemo: the rows Lookup read from the mirror lately, kept for as long as
// nothing has been written to the mirror since they were read.
//
// A lookup of a fresh path then costs a map probe and a copy instead of a
// database read (a read transaction takes file locks, which are system
// calls). Each remembered row carries the database's write count
// (Db::WriteCount) taken before the row was read; a probe under any other
// count misses, and the first store under a new count forgets every older
// row. The caller judges freshness from the remembered fetch time exactly as
// for a row just read, so a remembered row is never served past its
// lifetime. Writes by another process sharing the database file reach this
// process at its next own write or when the row's lifetime ends.
//
// Thread-safe. `mu_` is a leaf lock: never held across a database statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "cache/mirror/node.h"

namespace quorvel::cache {

class NodeMemo {
 public:
  // Past this many rows the memo starts again from empty.
  static constexpr size_t kMaxRows = 8192;

  // The row of `path` remembered under write count `writes`, copied into
  // `node` and `fetched_at_ns`; false when there is none.
  bool Get(const std::string& path, uint64_t writes, Node* node, int64_t* fetched_at_ns)
      EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (writes != writes_) return false;
    auto it = rows_.find(path);
    if (it == rows_.end()) return false;
    *node = it->second.node;
    *fetched_at_ns = it->second.fetched_at_ns;
    return true;
  }

  // Remembers the row of `path` read after the write count was `writes`.
  void Put(const std::string& path, uint64_t writes, const Node& node, int64_t fetched_at_ns)
      EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (writes != writes_) {
      // A row read under an older count than the memo's may be outdated;
      // one read under a newer count makes every remembered row suspect.
      if (writes < writes_) return;
      rows_.clear();
      writes_ = writes;
    }
    if (rows_.size() >= kMaxRows) rows_.clear();
    rows_.insert_or_assign(path, Row{node, fetched_at_ns});
  }

 private:
  struct Row {
    Node node;
    int64_t fetched_at_ns = 0;
  };

  base::Mutex mu_;
  uint64_t writes_ GUARDED_BY(mu_) = 0;  // the count every row was read under
  std::unordered_map<std::string, Row> rows_ GUARDED_BY(mu_);
};

}  // namespace quorvel::cache
