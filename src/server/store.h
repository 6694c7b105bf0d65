// The server's persistent state: one data directory holding an SQLite
// database (repositories, grants, snapshots, inodes, entries, per-repository
// blob membership, tokens, sign-in requests) and the blob directory.
//
// A repository has named snapshots; one is active ("live" unless another was
// activated). Every namespace read names a snapshot by its row id. Inode ids
// are stable: a move keeps them, a hard link shares one, and nlink is kept
// up to date by the only two helpers that add and remove names.
//
// Thread-safe: every public method takes mu_ for its whole run, so each
// write is one transaction seen by the others only once it has committed.
// No method calls out to the network. The blob directory is used under mu_
// only for reads of already-stored blobs (manifests, content sniffing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "server/blob_dir.h"
#include "server/model.h"
#include "server/sqlite.h"

namespace quorvel::server {

struct StoreOptions {
  // Wall clock in nanoseconds since the epoch; tests move it by hand.
  std::function<int64_t()> clock;
};

// The signed-in caller of a request.
struct Caller {
  std::string user;
  std::set<std::string> scopes;
  bool Can(const std::string& scope) const { return scopes.count(scope) > 0; }
};

// A repository as one caller sees it.
struct RepoRef {
  int64_t id = 0;
  std::string owner, name;
  std::string permission;  // "admin", "write" or "read"
  bool CanWrite() const { return permission == "admin" || permission == "write"; }
};

// One change of a snapshot batch, as parsed from the request.
struct Change {
  std::string path;  // normalised
  std::string kind;
  std::string oid, encoding, target;
  int64_t size = 0;
  std::optional<int64_t> mode, dev_major, dev_minor, uid, gid, flags;
  std::optional<std::map<std::string, std::string>> xattrs;
  std::optional<int64_t> mtime_ns, atime_ns;
  std::optional<std::string> expected_oid;
};

struct BatchResult {
  int64_t applied = 0, deleted = 0, skipped = 0;
  std::vector<std::pair<std::string, std::string>> conflicts;  // path, reason
  std::vector<EntryRow> entries;
};

struct ListResult {
  EntryRow entry;
  std::vector<EntryRow> children;
};

struct TreePageResult {
  std::vector<EntryRow> entries;
  std::optional<std::string> next_after;  // last path of a full page
};

struct StatfsResult {
  int64_t bytes_used = 0, inode_count = 0, entry_count = 0, file_count = 0;
};

// Who made a change, for the entries' last-change fields.
struct ChangeInfo {
  std::string message;
  std::string author;
};

// What a file's content is made of, worked out from stored blobs.
struct ContentInfo {
  std::optional<std::string> oid;
  std::string encoding;
  int64_t size = 0;
  std::string mime;
  bool binary = false;
};

struct SigninRequest {
  std::string id, flow, client_name, scopes, code_challenge, redirect_uri, state, user_code;
  std::string status;  // "pending", "approved", "denied"
  std::string user;
  int64_t interval_s = 5, last_poll_ns = 0, created_ns = 0, expires_ns = 0;
};

struct SigninStarted {
  SigninRequest request;
  std::string device_code;  // plain, handed out once (device flow)
};

struct TokenGrant {
  std::string token;
  std::vector<std::string> scopes;
};

class Store {
 public:
  // Blobs to attach to a repository: (object id, plain size).
  using BlobList = std::vector<std::pair<std::string, int64_t>>;

  static base::Result<std::unique_ptr<Store>> Open(const std::string& data_dir,
                                                   StoreOptions opts = {});
  ~Store();

  const std::string& data_dir() const { return data_dir_; }
  const BlobDir& blobs() const { return blobs_; }
  int64_t Now() const { return clock_(); }

  // ---- administration (store.cc) ----
  base::Status CreateRepo(const std::string& owner, const std::string& name) EXCLUDES(mu_);
  base::Status Grant(const std::string& owner, const std::string& name, const std::string& user,
                     const std::string& permission) EXCLUDES(mu_);
  // A new snapshot holding a copy of the active one.
  base::Status CreateSnapshot(const std::string& owner, const std::string& name,
                              const std::string& snapshot) EXCLUDES(mu_);
  base::Status ActivateSnapshot(const std::string& owner, const std::string& name,
                                const std::string& snapshot) EXCLUDES(mu_);
  // The repository without any access check (administration).
  base::Result<RepoRef> AdminRepo(const std::string& owner, const std::string& name) EXCLUDES(mu_);
  // The repository as `user` sees it; 404 when the user may not see it.
  base::Result<RepoRef> OpenRepo(const std::string& owner, const std::string& name,
                                 const std::string& user) EXCLUDES(mu_);
  // The snapshot's row id: by name, or the active one when `name` is empty.
  base::Result<int64_t> SnapshotId(int64_t repo_id, const std::string& name) EXCLUDES(mu_);

  // ---- tokens (tokens.cc) ----
  // A new bearer token; only its SHA-256 is stored.
  base::Result<std::string> CreateToken(const std::string& user,
                                        const std::vector<std::string>& scopes) EXCLUDES(mu_);
  base::Status RevokeToken(const std::string& token) EXCLUDES(mu_);
  // The caller a token stands for; 401 when unknown or revoked.
  base::Result<Caller> Authenticate(const std::string& token) EXCLUDES(mu_);

  // ---- namespace reads (namespace_read.cc) ----
  base::Result<EntryRow> GetEntry(int64_t snap, const std::string& path) EXCLUDES(mu_);
  base::Result<ListResult> List(int64_t snap, const std::string& path) EXCLUDES(mu_);
  // Entries whose path sorts after `after` ("" = from the start).
  base::Result<TreePageResult> Tree(int64_t snap, const std::string& after, int limit)
      EXCLUDES(mu_);
  base::Result<StatfsResult> Statfs(int64_t snap) EXCLUDES(mu_);
  // Every entry of a snapshot in path order (export).
  base::Status ForEachEntry(int64_t snap, const std::function<base::Status(const EntryRow&)>& fn)
      EXCLUDES(mu_);

  // ---- namespace writes (namespace_write.cc) ----
  // Applies the changes in order as one transaction: all or nothing. The
  // blobs of `attach` (already in the blob directory) join the repository
  // in the same transaction, before the changes that name them.
  base::Result<BatchResult> ApplyBatch(int64_t repo_id, int64_t snap,
                                       const std::vector<Change>& changes, const ChangeInfo& info,
                                       const BlobList& attach = {}) EXCLUDES(mu_);
  base::Result<EntryRow> Move(int64_t snap, const std::string& src, const std::string& dst,
                              bool overwrite, const ChangeInfo& info) EXCLUDES(mu_);
  // Writes `content` (already stored) as the file at `path`; with
  // `exclusive`, 409 EEXIST when the path exists.
  base::Result<EntryRow> WriteFile(int64_t repo_id, int64_t snap, const std::string& path,
                                   const std::optional<std::string>& oid,
                                   std::optional<int64_t> mode, bool exclusive,
                                   const ChangeInfo& info) EXCLUDES(mu_);

  // ---- blobs held per repository (store.cc) ----
  base::Result<bool> RepoHasBlob(int64_t repo_id, const std::string& oid) EXCLUDES(mu_);
  base::Status AddRepoBlob(int64_t repo_id, const std::string& oid, int64_t size) EXCLUDES(mu_);
  // (object id, plain size) pairs, all or none.
  base::Status AddRepoBlobs(int64_t repo_id, const BlobList& blobs) EXCLUDES(mu_);

  // ---- sign-in requests (signin_store.cc) ----
  // Starts a request; beyond `max_open` requests not yet used, the oldest
  // are dropped.
  base::Result<SigninStarted> StartSignin(const SigninRequest& req, int64_t ttl_ns, int max_open)
      EXCLUDES(mu_);
  base::Result<SigninRequest> SigninById(const std::string& id) EXCLUDES(mu_);
  // Approves (user non-empty) or denies the pending request with this user
  // code.
  base::Status DecideSignin(const std::string& user_code, const std::string& user, bool deny)
      EXCLUDES(mu_);
  // For an approved loopback request: a fresh one-time authorization code.
  base::Result<std::string> IssueAuthCode(const std::string& id) EXCLUDES(mu_);
  // Token endpoint. Failures carry an HttpErrorDetail whose code is the
  // error word of the reply ("invalid_grant", "authorization_pending", ...).
  base::Result<TokenGrant> ExchangeCode(const std::string& code, const std::string& verifier)
      EXCLUDES(mu_);
  base::Result<TokenGrant> PollDevice(const std::string& device_code) EXCLUDES(mu_);

 private:
  Store(std::string dir, std::unique_ptr<Db> db, BlobDir blobs, std::function<int64_t()> clock);
  base::Status InitSchema();
  base::Result<RepoRef> RepoLocked(const std::string& owner, const std::string& name) REQUIRES(mu_);
  base::Result<std::string> CreateTokenLocked(const std::string& user,
                                              const std::vector<std::string>& scopes) REQUIRES(mu_);

  // Helpers that run inside a transaction the caller owns (mu_ held).
  base::Result<std::optional<EntryRow>> FindTx(int64_t snap, const std::string& path) REQUIRES(mu_);
  base::Result<bool> HasChildrenTx(int64_t snap, const std::string& path) REQUIRES(mu_);
  base::Result<int64_t> InsertInodeTx(int64_t snap, Inode& ino) REQUIRES(mu_);
  base::Status SaveInodeTx(const Inode& ino) REQUIRES(mu_);
  base::Status AddNameTx(int64_t snap, const std::string& path, const Inode& ino,
                         const ChangeInfo& info) REQUIRES(mu_);
  base::Status RemoveNameTx(int64_t snap, const EntryRow& e) REQUIRES(mu_);
  base::Status DeleteSubtreeTx(int64_t snap, const EntryRow& e) REQUIRES(mu_);
  base::Status EnsureParentsTx(int64_t snap, const std::string& path, const ChangeInfo& info)
      REQUIRES(mu_);
  base::Status TouchDirTx(int64_t snap, const std::string& dir, int64_t now) REQUIRES(mu_);
  base::Status StampTx(int64_t snap, const std::string& path, const ChangeInfo& info, int64_t now)
      REQUIRES(mu_);
  base::Result<ContentInfo> ContentOfTx(int64_t repo_id, const std::string& oid,
                                        const std::string& encoding) REQUIRES(mu_);
  base::Status ApplyChangeTx(int64_t repo_id, int64_t snap, const Change& c, const ChangeInfo& info,
                             BatchResult& out) REQUIRES(mu_);

  const std::string data_dir_;
  const BlobDir blobs_;
  const std::function<int64_t()> clock_;
  base::Mutex mu_;  // guards db_ and every statement run on it
  std::unique_ptr<Db> db_ GUARDED_BY(mu_);
};

}  // namespace quorvel::server
