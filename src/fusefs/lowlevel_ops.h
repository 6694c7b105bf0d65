// The host's low-level FUSE callbacks: one per operation the kernel sends,
// each turning the request's node ids into paths through the Host's
// NodeTable, calling the adapter's path-based operation and answering with
// the entry, attributes or data and the host's cache timeouts. Each is
// counted in the request metrics (request_metrics.h).
//
// Thread-safety: the callbacks run on any number of the session's threads
// at once and keep no state of their own beyond the Host they are given as
// the session's user data.
#pragma once

struct fuse_lowlevel_ops;

namespace quorvel::fusefs {

// The callbacks table for fuse_session_new; its user data is the Host.
const struct fuse_lowlevel_ops& LowlevelOps();

}  // namespace quorvel::fusefs
