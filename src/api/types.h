// The service's records and the change record of the write-back.
//
// Every record is a plain value. ToJson writes its keys in the order the
// service documents them (with the omission rules noted per field); FromJson
// reads it back: absent keys and nulls keep zero values, unknown keys are
// ignored, a value of the wrong JSON type fails with a "json: ..." error and
// nothing is ever thrown. EncodeJson/DecodeJson (json_codec.h) go to and from
// text.
//
//   api::Entry e = ...;
//   std::string text = api::EncodeJson(e);
//   base::Result<api::Entry> back = api::DecodeJson<api::Entry>(text);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json_codec.h"
#include "api/xattr_value.h"
#include "base/error.h"

namespace quorvel::api {

using Xattrs = std::map<std::string, XattrValue>;

// The service's record of one path; also every child, tree item and result
// entry. Times are RFC 3339 texts as the service sends them.
struct Entry {
  std::string id;                       // "id"
  std::string repo_id;                  // "repoId"
  std::string path;                     // "path"
  std::string parent_path;              // "parentPath"
  std::string name;                     // "name"
  std::string inode_id;                 // "inodeId"; hard links share it
  std::string kind;                     // "kind": file, dir, symlink, fifo, char, block, socket
  uint32_t mode = 0;                    // "mode"; only the low twelve bits are meaningful
  uint32_t uid = 0;                     // "uid"
  uint32_t gid = 0;                     // "gid"
  uint32_t flags = 0;                   // "flags"
  Xattrs xattrs;                        // "xattrs"
  std::optional<std::string> blob_oid;  // "blobOid"; none: no content
  std::optional<std::string> target;    // "target"
  std::optional<uint32_t> dev_major;    // "devMajor"
  std::optional<uint32_t> dev_minor;    // "devMinor"
  int64_t size = 0;                     // "size"
  std::string mime;                     // "mime"
  bool binary = false;                  // "binary"
  std::string encoding;                 // "encoding": "" or "chunked"
  uint32_t nlink = 0;                   // "nlink"
  std::string mtime;                    // "mtime"
  std::string atime;                    // "atime"
  std::string ctime;                    // "ctime"
  std::string crtime;                   // "crtime"
  std::optional<std::string> last_change_message;  // "lastChangeMessage"
  std::optional<std::string> last_change_author;   // "lastChangeAuthor"
  std::string last_change_at;                      // "lastChangeAt"

  bool operator==(const Entry&) const = default;
};

// Reply of List: the listed path and its direct children.
struct ListResponse {
  std::string path;             // "path"
  Entry entry;                  // "entry"
  std::vector<Entry> children;  // "children"
  // Not sent: children that could not be decoded, each as its path (or its
  // position) and the reason; the others are in `children`.
  std::vector<std::string> skipped;
};

// Reply of Entry and Move: {"entry": Entry or null}.
struct EntryResponse {
  std::optional<Entry> entry;  // "entry"
};

// One page of the full tree. next_cursor is none on the last page only; an
// empty but present cursor still means "ask again".
struct TreePage {
  std::vector<Entry> entries;              // "entries"
  std::optional<std::string> next_cursor;  // "nextCursor"
  // Not sent: entries that could not be decoded, as for ListResponse.
  std::vector<std::string> skipped;
};

struct Statfs {
  int64_t bytes_used = 0;      // "bytesUsed"
  int64_t inode_count = 0;     // "inodeCount"
  int64_t entry_count = 0;     // "entryCount"
  int64_t file_count = 0;      // "fileCount"
  int64_t capacity_bytes = 0;  // "capacityBytes"
  int64_t bytes_free = 0;      // "bytesFree"

  bool operator==(const Statfs&) const = default;
};

// Reply of Permission: "read", "write", "admin", ...
struct RepoInfo {
  std::string permission;  // "permission"
};

struct WriteBlobInfo {
  std::string oid;      // "oid"
  int64_t size = 0;     // "size"
  std::string mime;     // "mime"
  bool binary = false;  // "binary"
};

// Reply of CreateExclusive.
struct WriteResult {
  Entry entry;         // "entry"
  WriteBlobInfo blob;  // "blob"
};

// One change in a batch sent to Snapshot. "Omitted when empty" fields are
// left out of the JSON when empty/0; std::optional fields are left out only
// when unset and written (even as 0 or "") when set.
struct SnapshotEntry {
  std::string path;                         // "path", always written
  std::string kind;                         // "kind", always written
  std::string oid;                          // "oid", omitted when empty
  std::string encoding;                     // "encoding", omitted when empty
  int64_t size = 0;                         // "size", omitted when 0
  std::string target;                       // "target", omitted when empty
  std::optional<uint32_t> mode;             // "mode"
  std::optional<uint32_t> dev_major;        // "devMajor"
  std::optional<uint32_t> dev_minor;        // "devMinor"
  std::optional<uint32_t> uid;              // "uid"
  std::optional<uint32_t> gid;              // "gid"
  std::optional<uint32_t> flags;            // "flags"
  std::optional<Xattrs> xattrs;             // "xattrs", a complete set; {} clears all
  std::string mtime;                        // "mtime", omitted when empty
  std::string atime;                        // "atime", omitted when empty
  std::optional<std::string> expected_oid;  // "expectedOid"; "" expects no content

  bool operator==(const SnapshotEntry&) const = default;
};

// Attribute changes for one path (the argument of the cache's SetMeta). It
// has no JSON form of its own.
struct MetaPatch {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> flags;
  std::optional<Xattrs> xattrs;  // when present, the complete new set
  std::string atime;             // RFC 3339; empty: no change
  std::string mtime;             // RFC 3339; empty: no change
  std::string message;
};

struct SnapshotConflict {
  std::string path;    // "path"
  std::string reason;  // "reason"
};

// Reply of Snapshot.
struct SnapshotResult {
  int64_t applied = 0;                      // "applied"
  int64_t deleted = 0;                      // "deleted"
  int64_t skipped = 0;                      // "skipped"
  std::vector<SnapshotConflict> conflicts;  // "conflicts"
  std::vector<Entry> entries;               // "entries"
};

// Body of Move. Keys are written "dst", "message" (only when non-empty),
// "overwrite" (only when true), "src".
struct MoveRequest {
  std::string src;
  std::string dst;
  std::string message;
  bool overwrite = false;
};

// Body of Snapshot: "entries" always (as [] when empty), "message" only when
// non-empty.
struct SnapshotRequest {
  std::vector<SnapshotEntry> entries;
  std::string message;
};

// The body of an error reply.
struct ErrorReply {
  std::string error;  // "error"
  std::string code;   // "code"
};

// Reply of the blob check ("have" and "missing" object ids).
struct BlobsCheck {
  std::vector<std::string> have;     // "have"
  std::vector<std::string> missing;  // "missing"
};

// ---- Blob transfer records ----

// Where and how to send or fetch one blob.
struct Presigned {
  std::string url;                             // "url": absolute, or relative to the API base
  std::string method;                          // "method": empty means PUT
  std::map<std::string, std::string> headers;  // "headers"

  bool operator==(const Presigned&) const = default;
};

// Body of the single presign request: {"oid": ..., "op": ...}.
struct PresignRequest {
  std::string oid;
  std::string op;
};

// Reply of the single presign request.
struct PresignResult {
  bool already = false;                // "already"
  std::optional<Presigned> presigned;  // "presigned"
  std::string url;                     // "url"
};

struct PresignBatchItem {
  std::string oid;   // "oid", always written
  int64_t size = 0;  // "size", omitted when 0
  std::string mime;  // "mime", omitted when empty

  bool operator==(const PresignBatchItem&) const = default;
};

// Body of a presign-batch request: {"items": [...], "op": ...}.
struct PresignBatchRequest {
  std::vector<PresignBatchItem> items;
  std::string op;
};

struct PresignBatchEntry {
  std::string oid;                     // "oid"
  bool already = false;                // "already": nothing to send
  bool missing = false;                // "missing"
  std::string error;                   // "error": non-empty when refused
  std::optional<Presigned> presigned;  // "presigned": the upload target
  std::string url;                     // "url"
};

struct PresignBatchResult {
  std::vector<PresignBatchEntry> results;  // "results"
};

// Body of an inline fetch: {"oids": [...]}.
struct BatchGetRequest {
  std::vector<std::string> oids;
};

// Reply of an inline upload.
struct InlineUploadResult {
  std::vector<std::string> stored;   // "stored"
  std::vector<std::string> skipped;  // "skipped"
};

// A blob to upload inline.
struct InlineBlob {
  std::string oid;
  std::string data;
};

// One frame of the blob frame stream.
struct BlobFrame {
  std::string oid;
  std::string bytes;

  bool operator==(const BlobFrame&) const = default;
};

// ---- JSON forms ----

OrderedJson ToJson(const Entry& v);
OrderedJson ToJson(const ListResponse& v);
OrderedJson ToJson(const EntryResponse& v);
OrderedJson ToJson(const TreePage& v);
OrderedJson ToJson(const Statfs& v);
OrderedJson ToJson(const RepoInfo& v);
OrderedJson ToJson(const WriteBlobInfo& v);
OrderedJson ToJson(const WriteResult& v);
OrderedJson ToJson(const SnapshotEntry& v);
OrderedJson ToJson(const SnapshotConflict& v);
OrderedJson ToJson(const SnapshotResult& v);
OrderedJson ToJson(const MoveRequest& v);
OrderedJson ToJson(const SnapshotRequest& v);
OrderedJson ToJson(const ErrorReply& v);
OrderedJson ToJson(const BlobsCheck& v);
OrderedJson ToJson(const Presigned& v);
OrderedJson ToJson(const PresignRequest& v);
OrderedJson ToJson(const PresignResult& v);
OrderedJson ToJson(const PresignBatchItem& v);
OrderedJson ToJson(const PresignBatchRequest& v);
OrderedJson ToJson(const PresignBatchEntry& v);
OrderedJson ToJson(const PresignBatchResult& v);
OrderedJson ToJson(const BatchGetRequest& v);
OrderedJson ToJson(const InlineUploadResult& v);

base::Status FromJson(const Json& j, Entry* out);
base::Status FromJson(const Json& j, ListResponse* out);
base::Status FromJson(const Json& j, EntryResponse* out);
base::Status FromJson(const Json& j, TreePage* out);
base::Status FromJson(const Json& j, Statfs* out);
base::Status FromJson(const Json& j, RepoInfo* out);
base::Status FromJson(const Json& j, WriteBlobInfo* out);
base::Status FromJson(const Json& j, WriteResult* out);
base::Status FromJson(const Json& j, SnapshotEntry* out);
base::Status FromJson(const Json& j, SnapshotConflict* out);
base::Status FromJson(const Json& j, SnapshotResult* out);
base::Status FromJson(const Json& j, MoveRequest* out);
base::Status FromJson(const Json& j, SnapshotRequest* out);
base::Status FromJson(const Json& j, ErrorReply* out);
base::Status FromJson(const Json& j, BlobsCheck* out);
base::Status FromJson(const Json& j, Presigned* out);
base::Status FromJson(const Json& j, PresignRequest* out);
base::Status FromJson(const Json& j, PresignResult* out);
base::Status FromJson(const Json& j, PresignBatchItem* out);
base::Status FromJson(const Json& j, PresignBatchRequest* out);
base::Status FromJson(const Json& j, PresignBatchEntry* out);
base::Status FromJson(const Json& j, PresignBatchResult* out);
base::Status FromJson(const Json& j, BatchGetRequest* out);
base::Status FromJson(const Json& j, InlineUploadResult* out);

}  // namespace quorvel::api
