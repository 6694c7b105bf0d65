/*
 * Converts the service's request and reply records to and from JSON, with one ToJson and one
 * FromJson overload per record. ToJson adds keys in a chosen order, and nested records and lists
 * call the overloads of their parts. FromJson hands each key to an ObjectReader and returns its
 * collected status at the end. Directory listings and tree pages differ: their entries are decoded
 * one at a time, so that a bad one is reported and left out instead of failing the reply.
 */
#include "api/types.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace quorvel::api {
namespace {

// Keeps the key in the output with a null value when nothing is set. Records that must omit unset
// keys test the optional themselves instead of calling this.
OrderedJson OptString(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

template <class T>
OrderedJson OptNumber(const std::optional<T>& v) {
  // Tests whether a value is present, so a stored 0 is written as 0 and not as null.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Works for any record type with a ToJson overload. The call depends on T, so the overload is
// looked up when the template is instantiated, including in the namespace of the record.
template <class T>
OrderedJson List(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list encode as [] and not as null.
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) a.push_back(ToJson(item));
  return a;
}

OrderedJson StringList(const std::vector<std::string>& items) {
  OrderedJson a = OrderedJson::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

OrderedJson XattrObject(const Xattrs& xattrs) {
  // An explicit object, so that no attributes encode as {} and not as null.
  OrderedJson o = OrderedJson::object();
  // std::map iterates in ascending byte order of the names.
  for (const auto& [name, value] : xattrs) o[name] = ToJson(value);
  return o;
}

}  // namespace

// Writes every key, with null for the unset optionals. This is unlike SnapshotEntry, where a
// missing key carries meaning.
OrderedJson ToJson(const Entry& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.id;
  j["repoId"] = v.repo_id;
  j["path"] = v.path;
  j["parentPath"] = v.parent_path;
  j["name"] = v.name;
  j["inodeId"] = v.inode_id;
  j["kind"] = v.kind;
  j["mode"] = v.mode;
  j["uid"] = v.uid;
  j["gid"] = v.gid;
  j["flags"] = v.flags;
  j["xattrs"] = XattrObject(v.xattrs);
  j["blobOid"] = OptString(v.blob_oid);
  j["target"] = OptString(v.target);
  j["devMajor"] = OptNumber(v.dev_major);
  j["devMinor"] = OptNumber(v.dev_minor);
  j["size"] = v.size;
  j["mime"] = v.mime;
  j["binary"] = v.binary;
  j["encoding"] = v.encoding;
  j["nlink"] = v.nlink;
  j["mtime"] = v.mtime;
  j["atime"] = v.atime;
  j["ctime"] = v.ctime;
  j["crtime"] = v.crtime;
  j["lastChangeMessage"] = OptString(v.last_change_message);
  j["lastChangeAuthor"] = OptString(v.last_change_author);
  j["lastChangeAt"] = v.last_change_at;
  return j;
}

// The key strings must match those in ToJson above; nothing ties the two lists together at compile
// time, so a new field has to be added to both.
base::Status FromJson(const Json& j, Entry* out) {
  ObjectReader r(j);
  r.Field("id", &out->id);
  r.Field("repoId", &out->repo_id);
  r.Field("path", &out->path);
  r.Field("parentPath", &out->parent_path);
  r.Field("name", &out->name);
  r.Field("inodeId", &out->inode_id);
  r.Field("kind", &out->kind);
  r.Field("mode", &out->mode);
  r.Field("uid", &out->uid);
  r.Field("gid", &out->gid);
  r.Field("flags", &out->flags);
  r.Field("xattrs", &out->xattrs);
  r.Field("blobOid", &out->blob_oid);
  r.Field("target", &out->target);
  r.Field("devMajor", &out->dev_major);
  r.Field("devMinor", &out->dev_minor);
  r.Field("size", &out->size);
  r.Field("mime", &out->mime);
  r.Field("binary", &out->binary);
  r.Field("encoding", &out->encoding);
  r.Field("nlink", &out->nlink);
  r.Field("mtime", &out->mtime);
  r.Field("atime", &out->atime);
  r.Field("ctime", &out->ctime);
  r.Field("crtime", &out->crtime);
  r.Field("lastChangeMessage", &out->last_change_message);
  r.Field("lastChangeAuthor", &out->last_change_author);
  r.Field("lastChangeAt", &out->last_change_at);
  return r.status();
}

// The skipped list is not written: it records what decoding left out and is not part of the
// service's reply.
OrderedJson ToJson(const ListResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["path"] = v.path;
  j["entry"] = ToJson(v.entry);
  j["children"] = List(v.children);
  return j;
}

namespace {

// Decodes the array `key` of `j` record by record: one record that cannot be
// decoded (a number out of range, a wrong type) is left out and named in
// `skipped`, so that it does not cost the whole reply.
base::Status EntriesSkippingBad(const Json& j, const char* key, std::vector<Entry>* out,
                                std::vector<std::string>* skipped) {
  // Drops entries from an earlier use of the same output. The skipped list, by contrast, is only
  // appended to.
  out->clear();
  auto it = j.find(key);
  // A missing key and an explicit null both give an empty list and success.
  if (it == j.end() || it->is_null()) return {};
  // A wrong type for the list itself fails the whole reply, since there are no single records to
  // save.
  if (!it->is_array()) {
    return base::Fail(base::Errorf("json: field {}: json: expected array, {}", base::Quote(key),
                                   JsonTypeName(*it)));
  }
  out->reserve(it->size());
  size_t index = 0;
  for (const Json& item : *it) {
    // Each record is decoded into a fresh local, so a half-filled entry from a failed decode never
    // reaches the output.
    Entry e;
    if (auto st = FromJson(item, &e); !st) {
      // Names the bad record by its path if that much is readable, otherwise by position. Items
      // that are not objects take the end iterator, so the test below treats them like objects
      // without a path.
      auto path = item.is_object() ? item.find("path") : item.end();
      std::string where = path != item.end() && path->is_string()
                              ? base::Quote(path->get<std::string>())
                              : fmt::format("item {}", index);
      skipped->push_back(fmt::format("{}: {}", where, st.error()));
    } else {
      out->push_back(std::move(e));
    }
    // Counts bad records too, so the number is the position in the reply. If the second of three
    // items is bad and has no path, it is reported as "item 1" while the output holds two entries.
    index++;
  }
  return {};
}

}  // namespace

base::Status FromJson(const Json& j, ListResponse* out) {
  ObjectReader r(j);
  r.Field("path", &out->path);
  r.Field("entry", &out->entry);
  // Returns before the children are looked at. A bad "path" or "entry" therefore fails the
  // listing, whereas a bad child only ends up in skipped.
  QV_TRY(r.status());
  return EntriesSkippingBad(j, "children", &out->children, &out->skipped);
}

OrderedJson ToJson(const EntryResponse& v) {
  OrderedJson j = OrderedJson::object();
  // The key stays, with null for no entry, so a reply about an unknown path keeps its shape.
  j["entry"] = v.entry ? ToJson(*v.entry) : OrderedJson(nullptr);
  return j;
}

base::Status FromJson(const Json& j, EntryResponse* out) {
  ObjectReader r(j);
  r.Field("entry", &out->entry);
  return r.status();
}

OrderedJson ToJson(const TreePage& v) {
  OrderedJson j = OrderedJson::object();
  j["entries"] = List(v.entries);
  j["nextCursor"] = OptString(v.next_cursor);
  return j;
}

base::Status FromJson(const Json& j, TreePage* out) {
  ObjectReader r(j);
  r.Field("nextCursor", &out->next_cursor);
  // The cursor is decoded strictly, before the tolerant pass over the entries: a page without a
  // usable cursor could not be continued, while one missing entry can be reported.
  QV_TRY(r.status());
  return EntriesSkippingBad(j, "entries", &out->entries, &out->skipped);
}

OrderedJson ToJson(const Statfs& v) {
  OrderedJson j = OrderedJson::object();
  j["bytesUsed"] = v.bytes_used;
  j["inodeCount"] = v.inode_count;
  j["entryCount"] = v.entry_count;
  j["fileCount"] = v.file_count;
  j["capacityBytes"] = v.capacity_bytes;
  j["bytesFree"] = v.bytes_free;
  return j;
}

base::Status FromJson(const Json& j, Statfs* out) {
  ObjectReader r(j);
  r.Field("bytesUsed", &out->bytes_used);
  r.Field("inodeCount", &out->inode_count);
  r.Field("entryCount", &out->entry_count);
  r.Field("fileCount", &out->file_count);
  r.Field("capacityBytes", &out->capacity_bytes);
  r.Field("bytesFree", &out->bytes_free);
  return r.status();
}

OrderedJson ToJson(const RepoInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["permission"] = v.permission;
  return j;
}

base::Status FromJson(const Json& j, RepoInfo* out) {
  ObjectReader r(j);
  r.Field("permission", &out->permission);
  return r.status();
}

OrderedJson ToJson(const WriteBlobInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["oid"] = v.oid;
  j["size"] = v.size;
  j["mime"] = v.mime;
  j["binary"] = v.binary;
  return j;
}

base::Status FromJson(const Json& j, WriteBlobInfo* out) {
  ObjectReader r(j);
  r.Field("oid", &out->oid);
  r.Field("size", &out->size);
  r.Field("mime", &out->mime);
  r.Field("binary", &out->binary);
  return r.status();
}

OrderedJson ToJson(const WriteResult& v) {
  OrderedJson j = OrderedJson::object();
  j["entry"] = ToJson(v.entry);
  j["blob"] = ToJson(v.blob);
  return j;
}

base::Status FromJson(const Json& j, WriteResult* out) {
  ObjectReader r(j);
  r.Field("entry", &out->entry);
  r.Field("blob", &out->blob);
  return r.status();
}

// Only path and kind are always written; other keys appear when set. Deleting "/x" gives
// {"path":"/x","kind":"delete"} and nothing else.
OrderedJson ToJson(const SnapshotEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["path"] = v.path;
  j["kind"] = v.kind;
  if (!v.oid.empty()) j["oid"] = v.oid;
  if (!v.encoding.empty()) j["encoding"] = v.encoding;
  // The size is a plain number, so 0 stands for unset and an empty file is sent without the key.
  if (v.size != 0) j["size"] = v.size;
  if (!v.target.empty()) j["target"] = v.target;
  // From here the optionals decide by presence: a mode, uid or gid of 0 is a real value and is
  // sent.
  if (v.mode) j["mode"] = *v.mode;
  if (v.dev_major) j["devMajor"] = *v.dev_major;
  if (v.dev_minor) j["devMinor"] = *v.dev_minor;
  if (v.uid) j["uid"] = *v.uid;
  if (v.gid) j["gid"] = *v.gid;
  if (v.flags) j["flags"] = *v.flags;
  // A present but empty set is sent as {}, which stays distinct from leaving the key out.
  if (v.xattrs) j["xattrs"] = XattrObject(*v.xattrs);
  if (!v.mtime.empty()) j["mtime"] = v.mtime;
  if (!v.atime.empty()) j["atime"] = v.atime;
  // An empty string is sent when the optional holds one, unlike oid above, where empty means
  // unset. The two cases must not be merged.
  if (v.expected_oid) j["expectedOid"] = *v.expected_oid;
  return j;
}

base::Status FromJson(const Json& j, SnapshotEntry* out) {
  ObjectReader r(j);
  r.Field("path", &out->path);
  r.Field("kind", &out->kind);
  r.Field("oid", &out->oid);
  r.Field("encoding", &out->encoding);
  r.Field("size", &out->size);
  r.Field("target", &out->target);
  r.Field("mode", &out->mode);
  r.Field("devMajor", &out->dev_major);
  r.Field("devMinor", &out->dev_minor);
  r.Field("uid", &out->uid);
  r.Field("gid", &out->gid);
  r.Field("flags", &out->flags);
  r.Field("xattrs", &out->xattrs);
  r.Field("mtime", &out->mtime);
  r.Field("atime", &out->atime);
  r.Field("expectedOid", &out->expected_oid);
  return r.status();
}

OrderedJson ToJson(const SnapshotConflict& v) {
  OrderedJson j = OrderedJson::object();
  j["path"] = v.path;
  j["reason"] = v.reason;
  return j;
}

base::Status FromJson(const Json& j, SnapshotConflict* out) {
  ObjectReader r(j);
  r.Field("path", &out->path);
  r.Field("reason", &out->reason);
  return r.status();
}

OrderedJson ToJson(const SnapshotResult& v) {
  OrderedJson j = OrderedJson::object();
  j["applied"] = v.applied;
  j["deleted"] = v.deleted;
  j["skipped"] = v.skipped;
  j["conflicts"] = List(v.conflicts);
  j["entries"] = List(v.entries);
  return j;
}

base::Status FromJson(const Json& j, SnapshotResult* out) {
  ObjectReader r(j);
  r.Field("applied", &out->applied);
  // A number reported by the service, unlike the skipped lists of ListResponse and TreePage, which
  // are filled while decoding.
  r.Field("deleted", &out->deleted);
  r.Field("skipped", &out->skipped);
  r.Field("conflicts", &out->conflicts);
  // Goes through the ordinary reader and not EntriesSkippingBad, so problems with single entries
  // are not collected here.
  r.Field("entries", &out->entries);
  return r.status();
}

// An empty message and a false overwrite are left out. Moving "/a" to "/b" with overwrite gives
// {"dst":"/b","overwrite":true,"src":"/a"}; the tests compare this text, so the order of the
// assignments matters.
OrderedJson ToJson(const MoveRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["dst"] = v.dst;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.overwrite) j["overwrite"] = true;
  j["src"] = v.src;
  return j;
}

base::Status FromJson(const Json& j, MoveRequest* out) {
  ObjectReader r(j);
  r.Field("dst", &out->dst);
  r.Field("message", &out->message);
  r.Field("overwrite", &out->overwrite);
  r.Field("src", &out->src);
  return r.status();
}

// The entries key is written even for an empty batch, as []; only the message is optional.
OrderedJson ToJson(const SnapshotRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["entries"] = List(v.entries);
  if (!v.message.empty()) j["message"] = v.message;
  return j;
}

base::Status FromJson(const Json& j, SnapshotRequest* out) {
  ObjectReader r(j);
  r.Field("entries", &out->entries);
  r.Field("message", &out->message);
  return r.status();
}

OrderedJson ToJson(const ErrorReply& v) {
  OrderedJson j = OrderedJson::object();
  j["error"] = v.error;
  // The code is left out when empty, while the error text is written even if it is empty.
  if (!v.code.empty()) j["code"] = v.code;
  return j;
}

base::Status FromJson(const Json& j, ErrorReply* out) {
  ObjectReader r(j);
  r.Field("error", &out->error);
  r.Field("code", &out->code);
  return r.status();
}

OrderedJson ToJson(const BlobsCheck& v) {
  OrderedJson j = OrderedJson::object();
  // Both lists are written even when empty, so a reader finds [] and not a missing key.
  j["have"] = StringList(v.have);
  j["missing"] = StringList(v.missing);
  return j;
}

base::Status FromJson(const Json& j, BlobsCheck* out) {
  ObjectReader r(j);
  r.Field("have", &out->have);
  r.Field("missing", &out->missing);
  return r.status();
}

OrderedJson ToJson(const Presigned& v) {
  OrderedJson j = OrderedJson::object();
  j["url"] = v.url;
  j["method"] = v.method;
  // Headers become one object keyed by name, so each name appears once in the output, and no
  // headers give {}.
  OrderedJson h = OrderedJson::object();
  for (const auto& [name, value] : v.headers) h[name] = value;
  j["headers"] = std::move(h);
  return j;
}

base::Status FromJson(const Json& j, Presigned* out) {
  ObjectReader r(j);
  r.Field("url", &out->url);
  r.Field("method", &out->method);
  r.Field("headers", &out->headers);
  return r.status();
}

// The order of oid and op is part of the expected request text in the tests.
OrderedJson ToJson(const PresignRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["oid"] = v.oid;
  j["op"] = v.op;
  return j;
}

base::Status FromJson(const Json& j, PresignRequest* out) {
  ObjectReader r(j);
  r.Field("oid", &out->oid);
  r.Field("op", &out->op);
  return r.status();
}

OrderedJson ToJson(const PresignResult& v) {
  OrderedJson j = OrderedJson::object();
  j["already"] = v.already;
  // The nested target and the plain url below are independent: either may be filled while the
  // other is null or empty.
  j["presigned"] = v.presigned ? ToJson(*v.presigned) : OrderedJson(nullptr);
  j["url"] = v.url;
  return j;
}

base::Status FromJson(const Json& j, PresignResult* out) {
  ObjectReader r(j);
  r.Field("already", &out->already);
  r.Field("presigned", &out->presigned);
  r.Field("url", &out->url);
  return r.status();
}

// A size of 0 and an empty MIME type are left out, so an item with size 70000 and no type has just
// the keys oid and size.
OrderedJson ToJson(const PresignBatchItem& v) {
  OrderedJson j = OrderedJson::object();
  j["oid"] = v.oid;
  if (v.size != 0) j["size"] = v.size;
  if (!v.mime.empty()) j["mime"] = v.mime;
  return j;
}

base::Status FromJson(const Json& j, PresignBatchItem* out) {
  ObjectReader r(j);
  r.Field("oid", &out->oid);
  r.Field("size", &out->size);
  r.Field("mime", &out->mime);
  return r.status();
}

OrderedJson ToJson(const PresignBatchRequest& v) {
  OrderedJson j = OrderedJson::object();
  // Items come before op, so the request text ends with the operation after the closing bracket of
  // the list.
  j["items"] = List(v.items);
  j["op"] = v.op;
  return j;
}

// Decodes the request side, which the tests' server uses to see what a client sent.
base::Status FromJson(const Json& j, PresignBatchRequest* out) {
  ObjectReader r(j);
  r.Field("items", &out->items);
  r.Field("op", &out->op);
  return r.status();
}

// Describes the outcome for one item. The flags and the error text are written even when false or
// empty, and only the target turns into null.
OrderedJson ToJson(const PresignBatchEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["oid"] = v.oid;
  j["already"] = v.already;
  j["missing"] = v.missing;
  j["error"] = v.error;
  j["presigned"] = v.presigned ? ToJson(*v.presigned) : OrderedJson(nullptr);
  j["url"] = v.url;
  return j;
}

base::Status FromJson(const Json& j, PresignBatchEntry* out) {
  ObjectReader r(j);
  r.Field("oid", &out->oid);
  r.Field("already", &out->already);
  r.Field("missing", &out->missing);
  r.Field("error", &out->error);
  r.Field("presigned", &out->presigned);
  r.Field("url", &out->url);
  return r.status();
}

OrderedJson ToJson(const PresignBatchResult& v) {
  OrderedJson j = OrderedJson::object();
  // The order of the vector is kept, which matters because results are returned in the order of
  // the items asked for.
  j["results"] = List(v.results);
  return j;
}

base::Status FromJson(const Json& j, PresignBatchResult* out) {
  ObjectReader r(j);
  r.Field("results", &out->results);
  return r.status();
}

OrderedJson ToJson(const BatchGetRequest& v) {
  OrderedJson j = OrderedJson::object();
  // Ids are written as given, with order and duplicates kept.
  j["oids"] = StringList(v.oids);
  return j;
}

base::Status FromJson(const Json& j, BatchGetRequest* out) {
  ObjectReader r(j);
  r.Field("oids", &out->oids);
  return r.status();
}

// Here skipped is part of the reply itself, a list of ids next to the stored ones, and so it is
// both written and read.
OrderedJson ToJson(const InlineUploadResult& v) {
  OrderedJson j = OrderedJson::object();
  j["stored"] = StringList(v.stored);
  j["skipped"] = StringList(v.skipped);
  return j;
}

base::Status FromJson(const Json& j, InlineUploadResult* out) {
  ObjectReader r(j);
  r.Field("stored", &out->stored);
  r.Field("skipped", &out->skipped);
  return r.status();
}

}  // namespace quorvel::api
