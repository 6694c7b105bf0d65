// The statements of the mirror's tables (entries, inodes, negatives) that
// are prepared once at open: the node query, the row writers of a service
// record and the removals. Seeding runs the record writers for every record
// of the tree.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::cache {

// The three statements of writing one service record (node_rows.cc).
inline constexpr std::string_view kUpsertInode =
    "INSERT INTO inodes(inode_id,kind,mode,uid,gid,flags,xattrs,blob_oid,target,dev_major,"
    "dev_minor,encoding,size,mime,binary,nlink,mtime_ns,atime_ns,ctime_ns,crtime_ns,lc_message,"
    "lc_author,lc_at_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(inode_id) DO UPDATE SET kind=excluded.kind,mode=excluded.mode,"
    "uid=excluded.uid,gid=excluded.gid,flags=excluded.flags,xattrs=excluded.xattrs,"
    "blob_oid=excluded.blob_oid,target=excluded.target,dev_major=excluded.dev_major,"
    "dev_minor=excluded.dev_minor,encoding=excluded.encoding,size=excluded.size,"
    "mime=excluded.mime,binary=excluded.binary,nlink=excluded.nlink,mtime_ns=excluded.mtime_ns,"
    "atime_ns=excluded.atime_ns,"
    // A folder's ctime here is that of the last change made here: the
    // service stamps the folder later, when it applies the change (and the
    // folder's own time that follows it, which leaves the mtimes equal). So
    // a later ctime of the service with the same mtime is that of our own
    // change, and the folder keeps the time it showed.
    "ctime_ns=CASE WHEN inodes.kind='dir' AND excluded.kind='dir' AND "
    "excluded.mtime_ns=inodes.mtime_ns AND excluded.ctime_ns>inodes.ctime_ns THEN inodes.ctime_ns "
    "ELSE excluded.ctime_ns END,crtime_ns=excluded.crtime_ns,"
    "lc_message=excluded.lc_message,lc_author=excluded.lc_author,lc_at_ns=excluded.lc_at_ns";
inline constexpr std::string_view kUpsertEntry =
    "INSERT INTO entries(path,parent_path,name,inode_id,fetched_at_ns) VALUES(?,?,?,?,?) "
    "ON CONFLICT(path) DO UPDATE SET parent_path=excluded.parent_path,name=excluded.name,"
    "inode_id=excluded.inode_id,fetched_at_ns=excluded.fetched_at_ns";
inline constexpr std::string_view kDeleteNegativeOfPath = "DELETE FROM negatives WHERE path=?";

inline constexpr std::string_view kSelectEntryInode = "SELECT inode_id FROM entries WHERE path=?";
inline constexpr std::string_view kSelectSubtreeInodes =
    "SELECT inode_id FROM entries WHERE path=? OR (path>=? AND path<?)";
inline constexpr std::string_view kDeleteEntry = "DELETE FROM entries WHERE path=?";
inline constexpr std::string_view kDeleteSubtreeEntries =
    "DELETE FROM entries WHERE path>=? AND path<?";
inline constexpr std::string_view kPruneInode =
    "DELETE FROM inodes WHERE inode_id=? AND NOT EXISTS (SELECT 1 FROM entries WHERE inode_id=?)";
inline constexpr std::string_view kUpsertNegative =
    "INSERT INTO negatives(path,fetched_at_ns) VALUES(?,?) "
    "ON CONFLICT(path) DO UPDATE SET fetched_at_ns=excluded.fetched_at_ns";
inline constexpr std::string_view kBumpListed =
    "UPDATE entries SET dir_listed_at_ns=? WHERE path=? AND dir_listed_at_ns>0";
// The node query: the 28 columns scanNode reads, entries joined with inodes.
#define QV_NODE_COLUMNS                                                                       \
  "SELECT i.ino,e.path,e.parent_path,e.name,e.inode_id,i.kind,i.mode,i.uid,i.gid,i.flags,"    \
  "i.xattrs,i.blob_oid,i.target,i.dev_major,i.dev_minor,i.encoding,i.size,i.mime,i.binary,"   \
  "i.nlink,i.mtime_ns,i.atime_ns,i.ctime_ns,i.crtime_ns,i.lc_message,i.lc_author,i.lc_at_ns," \
  "e.fetched_at_ns FROM entries e JOIN inodes i ON i.inode_id=e.inode_id"
inline constexpr std::string_view kNodeByPath = QV_NODE_COLUMNS " WHERE e.path=?";
inline constexpr std::string_view kNodesByParent =
    QV_NODE_COLUMNS " WHERE e.parent_path=? ORDER BY i.kind, e.name";
#undef QV_NODE_COLUMNS

inline constexpr std::string_view kSelectListedAt =
    "SELECT dir_listed_at_ns FROM entries WHERE path=?";
inline constexpr std::string_view kSelectNegative =
    "SELECT fetched_at_ns FROM negatives WHERE path=?";

// Every statement above, in the order they are prepared.
inline constexpr std::array<std::string_view, 14> kMirrorHotStatements = {
    kSelectEntryInode, kSelectSubtreeInodes, kDeleteEntry, kDeleteSubtreeEntries, kPruneInode,
    kUpsertNegative,   kBumpListed,          kNodeByPath,  kNodesByParent,        kSelectListedAt,
    kSelectNegative,   kUpsertInode,         kUpsertEntry, kDeleteNegativeOfPath,
};

}  // namespace quorvel::cache
