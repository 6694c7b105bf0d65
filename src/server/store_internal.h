// Statement pieces shared by the Store's implementation files.
#pragma once

#include <string_view>

#include "server/model.h"
#include "server/sqlite.h"

namespace quorvel::server {

// Column list of an entry joined with its inode; ReadEntryRow reads it.
inline constexpr std::string_view kEntryColumns =
    "e.id,e.path,e.parent,e.name,e.lc_message,e.lc_author,e.lc_at_ns,"
    "i.id,i.inode_id,i.kind,i.mode,i.uid,i.gid,i.flags,i.size,i.blob_oid,i.encoding,"
    "i.target,i.dev_major,i.dev_minor,i.mime,i.binary,i.xattrs,i.nlink,"
    "i.mtime_ns,i.atime_ns,i.ctime_ns,i.crtime_ns "
    "FROM entries e JOIN inodes i ON i.id=e.ino ";

EntryRow ReadEntryRow(const Stmt& s);

}  // namespace quorvel::server
