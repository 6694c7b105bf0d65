// The HTTP service: repository and /fs operations, blob transfer with
// signed URLs, the two sign-in flows and the loopback-only fault controls,
// over one Store.
//
// Routing and the request pipeline (latency, fault rules, the 503 switch,
// bearer tokens, error replies) live in server.cc; the handlers of each
// area in fs_handlers.cc, blob_handlers.cc, signin_handlers.cc and
// admin_handlers.cc.
//
// Thread-safe: httplib runs handlers on its worker pool; handlers share only
// the Store (internally locked), the FaultInjector (internally locked) and
// immutable settings. Stop() ends hanging requests, stops the listener and
// joins the serving thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "server/faults.h"
#include "server/json_body.h"
#include "server/presign.h"
#include "server/store.h"

namespace quorvel::server {

// The largest request body read at all (64 MiB): a chunk manifest sent
// through a signed URL. Each route has its own smaller limit (see Route);
// a larger body is read and dropped, and gets 413.
inline constexpr size_t kMaxRequestBody = 64u << 20;
// The client fills an inline upload up to 4 MiB with objects of at most
// 64 KiB each; twice that leaves room for other senders.
inline constexpr size_t kMaxInlineUploadBody = 8u << 20;
// Decoded bytes one inline upload may produce in all.
inline constexpr size_t kMaxInlineDecoded = 256u << 20;
// Sign-in requests are read before anyone is known: 64 KiB at most.
inline constexpr size_t kMaxSigninBody = 64u << 10;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  // Approve every sign-in request at once as this user (demos and tests).
  std::string auto_approve;
  // Send stored blobs in the compressed container form.
  bool serve_compressed = false;
  // Added before every request is handled.
  int latency_ms = 0;
  // Device flow polling interval handed to clients, seconds.
  int device_interval_s = 5;
  int64_t signin_ttl_ns = 600LL * 1'000'000'000;
  int64_t presign_ttl_ns = 900LL * 1'000'000'000;
  int tree_default_limit = 1000;
  int tree_max_limit = 5000;
  // Worker threads; hanging requests each hold one.
  int threads = 32;
  // Sign-in requests not yet used; the oldest go first beyond this.
  int max_open_signins = 1000;
  // Decoded bytes one inline upload may produce in all.
  size_t max_inline_decoded = kMaxInlineDecoded;
};

class Server {
 public:
  // Binds host:port and serves on a background thread until Stop().
  static base::Result<std::unique_ptr<Server>> Start(Store* store, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  int port() const { return port_; }
  // "http://host:port"
  std::string origin() const;
  FaultInjector& faults() { return faults_; }
  // Request-body bytes read so far by every route but /_admin/ (bodies of
  // requests refused before routing are not read and not counted).
  int64_t bytes_in() const { return bytes_in_.load(std::memory_order_relaxed); }
  // Secret for the /_admin endpoints, also written to <data>/admin.token.
  const std::string& admin_token() const { return admin_token_; }

 private:
  using Handler = base::Status (Server::*)(const httplib::Request&, httplib::Response&);
  using BodyHandler = httplib::Server::HandlerWithContentReader;
  struct RepoCall {
    Caller caller;
    RepoRef repo;
    int64_t snap = 0;
  };

  Server(Store* store, ServerOptions opts, Presigner presigner, std::string admin_token);
  void Route();
  httplib::Server::Handler Wrap(Handler h);
  // For requests with a body: reads at most `limit` bytes of it (a longer
  // body is read to its end and dropped, and the reply is 413), then runs h.
  BodyHandler WrapBody(Handler h, size_t limit);
  httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res);
  base::Result<Caller> Authenticate(const httplib::Request& req);
  // A change asked for with the header X-Quorvel-Apply-Within (milliseconds)
  // is applied only within that time of its arrival: a sender that gave up
  // on its answer by then must be able to rely on it never being applied
  // late, after changes it sent since. 408 ETIMEDOUT once the time is up.
  static base::Status CheckApplyWindow(const httplib::Request& req);
  // Resolves the caller, the repository (404 when invisible), the access
  // right (403 when `write` is needed and missing) and the snapshot.
  base::Result<RepoCall> BeginRepo(const httplib::Request& req, bool write);
  // 403 EPERM unless the call may change the repository.
  static base::Status RequireWrite(const RepoCall& call);
  // The bytes to send for a stored blob (container form when asked to).
  std::string WireForm(const std::string& plain) const;
  int64_t NowUnix() const { return store_->Now() / 1'000'000'000; }

  // fs_handlers.cc
  base::Status HandlePermission(const httplib::Request& req, httplib::Response& res);
  base::Status HandleEntry(const httplib::Request& req, httplib::Response& res);
  base::Status HandleList(const httplib::Request& req, httplib::Response& res);
  base::Status HandleTree(const httplib::Request& req, httplib::Response& res);
  base::Status HandleStatfs(const httplib::Request& req, httplib::Response& res);
  base::Status HandleMove(const httplib::Request& req, httplib::Response& res);
  base::Status HandleUpload(const httplib::Request& req, httplib::Response& res);
  base::Status HandleSnapshot(const httplib::Request& req, httplib::Response& res);
  // blob_handlers.cc
  base::Status HandlePresign(const httplib::Request& req, httplib::Response& res);
  base::Status HandlePresignBatch(const httplib::Request& req, httplib::Response& res);
  base::Status HandleBlobPut(const httplib::Request& req, httplib::Response& res);
  base::Status HandleBlobGet(const httplib::Request& req, httplib::Response& res);
  base::Status HandleBlobBatch(const httplib::Request& req, httplib::Response& res);
  base::Status HandleBlobBatchGet(const httplib::Request& req, httplib::Response& res);
  nlohmann::json PresignOne(const RepoCall& call, const std::string& op, const std::string& oid);
  // signin_handlers.cc
  base::Status HandleSigninStart(const httplib::Request& req, httplib::Response& res);
  base::Status HandleSigninToken(const httplib::Request& req, httplib::Response& res);
  base::Status HandleAuthorizePage(const httplib::Request& req, httplib::Response& res);
  base::Status HandleDevicePage(const httplib::Request& req, httplib::Response& res);
  // admin_handlers.cc
  base::Status HandleAdmin(const httplib::Request& req, httplib::Response& res);

  Store* const store_;
  const ServerOptions opts_;
  const Presigner presigner_;
  const std::string admin_token_;
  FaultInjector faults_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  base::Mutex stop_mu_;    // guards nothing but the wait below
  base::CondVar stop_cv_;  // wakes latency sleeps on Stop()

  std::atomic<int64_t> bytes_in_{0};  // see bytes_in()
};

// Writes a JSON reply.
void ReplyJson(httplib::Response& res, int status, const nlohmann::json& body);

}  // namespace quorvel::server
