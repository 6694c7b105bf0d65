#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "blobfmt/encode.h"
#include "server/http_error.h"
#include "server/repo_path.h"

namespace quorvel::server {

using base::Fail;
using nlohmann::json;

namespace {

const base::Logger& Log() {
  static const base::Logger log("quorvel-server: ");
  return log;
}

constexpr std::string_view kRepo = R"(^/api/repos/([^/]+)/([^/]+))";

// Set by PreRoute when a "drop-reply" rule hit the request this worker
// thread is serving: the handler runs as usual, then the connection is
// dropped instead of answering. httplib routes a request and runs its
// handler on one thread, so the flag cannot reach another request.
thread_local bool t_drop_reply = false;

// Set by PreRoute when it answers a request that carries a body: the reply
// waits until the route has read the body (and dropped it), so that the
// connection stays in step; answered at once, the unread body would be
// parsed as the next requests on the connection and the request after it
// answered out of turn. Same thread as above.
struct EarlyReply {
  int status;
  json body;
};
thread_local std::optional<EarlyReply> t_early;

// Whether `req` carries a body that the route still has to read.
bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string len = req.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

// Sends the reply PreRoute kept for this request, when there is one.
bool SendEarlyReply(httplib::Response& res) {
  std::optional<EarlyReply> early = std::exchange(t_early, std::nullopt);
  if (!early) return false;
  ReplyJson(res, early->status, early->body);
  return true;
}

// When PreRoute began on the request this worker thread is serving: the
// request's arrival, before any fault held it.
thread_local std::chrono::steady_clock::time_point t_arrived;

std::string R(std::string_view suffix) { return std::string(kRepo) + std::string(suffix) + "$"; }

// Calls fn(fd, peer host, peer port, local port) for each connected TCP
// socket of this process until fn returns true.
template <class Fn>
void ForEachConnection(Fn fn) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* ent = readdir(d)) {
    int fd = atoi(ent->d_name);
    if (fd <= 2 || fd == dirfd(d)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t plen = sizeof(peer), slen = sizeof(self);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &slen) != 0) continue;
    char host[INET6_ADDRSTRLEN] = {};
    int pport = 0, sport = 0;
    if (peer.ss_family == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &p->sin_addr, host, sizeof(host));
      pport = ntohs(p->sin_port);
      sport = ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &p->sin6_addr, host, sizeof(host));
      pport = ntohs(p->sin6_port);
      sport = ntohs(reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
    } else {
      continue;
    }
    if (fn(fd, std::string_view(host), pport, sport)) break;
  }
  closedir(d);
}

// Shuts down the server side of the connection of `req` without a reply,
// so the client sees the connection drop. httplib does not expose the
// socket, so it is found by its peer and local addresses; shutdown (not
// close) leaves the descriptor to httplib, which closes it as usual.
void DropConnection(const httplib::Request& req) {
  ForEachConnection([&](int fd, std::string_view host, int pport, int sport) {
    if (pport != req.remote_port || sport != req.local_port || host != req.remote_addr)
      return false;
    shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Ends every accepted connection on `port`, so that workers waiting on an
// idle keep-alive connection finish at once when the server stops.
void ShutdownConnections(int port) {
  ForEachConnection([&](int fd, std::string_view, int, int sport) {
    if (sport == port) shutdown(fd, SHUT_RDWR);
    return false;
  });
}

}  // namespace

void ReplyJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

Server::Server(Store* store, ServerOptions opts, Presigner presigner, std::string admin_token)
    : store_(store),
      opts_(std::move(opts)),
      presigner_(std::move(presigner)),
      admin_token_(std::move(admin_token)) {}

base::Result<std::unique_ptr<Server>> Server::Start(Store* store, ServerOptions opts) {
  QV_ASSIGN_OR_RETURN(Presigner presigner, Presigner::Load(store->data_dir()));
  QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(24));
  std::string admin = base::Base64URLEncode(rnd);
  QV_TRY(base::WriteFileAtomic(base::JoinPath({store->data_dir(), "admin.token"}), admin, 0600));
  std::unique_ptr<Server> s(new Server(store, std::move(opts), std::move(presigner), admin));
  s->Route();
  int threads = s->opts_.threads;
  s->http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // The largest body the interface needs is one blob of at most 8 MiB, an
  // inline batch of about 4 MiB or a batch of changes; nothing larger is
  // read into memory.
  s->http_.set_payload_max_length(kMaxRequestBody);
  s->http_.set_keep_alive_timeout(5);
  // Small replies go out at once, and a mount keeps one connection for its
  // whole run instead of a new one every few requests.
  s->http_.set_tcp_nodelay(true);
  s->http_.set_keep_alive_max_count(100000);
  if (s->opts_.port == 0) {
    s->port_ = s->http_.bind_to_any_port(s->opts_.host);
  } else {
    s->port_ = s->http_.bind_to_port(s->opts_.host, s->opts_.port) ? s->opts_.port : -1;
  }
  if (s->port_ <= 0) {
    return Fail(base::Errorf("listen on {}:{}: cannot bind", s->opts_.host, s->opts_.port));
  }
  Server* raw = s.get();
  s->thread_ = std::thread([raw] { raw->http_.listen_after_bind(); });
  // stop() is ignored until the listener runs, so wait for it.
  while (!s->http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  {
    base::MutexLock lock(&stop_mu_);
    stop_cv_.SignalAll();
  }
  faults_.Shutdown();
  http_.stop();
  ShutdownConnections(port_);
  if (thread_.joinable()) thread_.join();
}

std::string Server::origin() const {
  std::string host = opts_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}", host, port_);
}

std::string Server::WireForm(const std::string& plain) const {
  if (!opts_.serve_compressed) return plain;
  // MaybeEncode returns its input unchanged (same length) when compressing
  // does not pay; every container differs in length from its plaintext.
  std::string enc = blobfmt::MaybeEncode(plain);
  return enc.size() == plain.size() ? blobfmt::IdentityWrap(plain) : enc;
}

httplib::Server::Handler Server::Wrap(Handler h) {
  return [this, h](const httplib::Request& req, httplib::Response& res) {
    if (SendEarlyReply(res)) return;
    base::Status st;
    try {
      st = (this->*h)(req, res);
    } catch (const std::exception& e) {
      st = Fail(Invalid(fmt::format("bad request: {}", e.what())));
    }
    if (std::exchange(t_drop_reply, false)) {
      DropConnection(req);  // the change is applied, its answer lost
      return;
    }
    if (st) return;
    const base::Error& err = st.error();
    if (const auto* d = err.As<HttpErrorDetail>()) {
      ReplyJson(res, d->status, json{{"error", err.message()}, {"code", d->code}});
      return;
    }
    Log().Printf("{} {}: {}", req.method, req.path, err.message());
    ReplyJson(res, 500, json{{"error", "internal error"}, {"code", "EIO"}});
  };
}

Server::BodyHandler Server::WrapBody(Handler h, size_t limit) {
  return [this, inner = Wrap(h), limit](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
    std::string body;
    bool over = false;
    const bool counted = !req.path.starts_with("/_admin/");
    const bool drop = t_early.has_value();  // answered already: the body is only read
    bool ok = read([&](const char* data, size_t n) {
      if (counted) bytes_in_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      if (drop) return true;
      if (!over && body.size() + n > limit) {
        over = true;
        std::string().swap(body);
      }
      if (!over) body.append(data, n);
      return true;  // a body over the limit is still read, so the reply gets through
    });
    if (SendEarlyReply(res)) return;
    if (over) {
      ReplyJson(res, 413,
                json{{"error", fmt::format("the request body is larger than {} bytes", limit)},
                     {"code", "EFBIG"}});
      return;
    }
    if (!ok) {
      ReplyJson(res, 400, json{{"error", "the request body could not be read"}, {"code", "EIO"}});
      return;
    }
    httplib::Request with_body = req;  // its matches still point into req.path
    with_body.body = std::move(body);
    inner(with_body, res);
  };
}

void Server::Route() {
  http_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return PreRoute(req, res); });
  http_.Get(R(""), Wrap(&Server::HandlePermission));
  http_.Get(R("/fs/entry"), Wrap(&Server::HandleEntry));
  http_.Get(R("/fs/list"), Wrap(&Server::HandleList));
  http_.Get(R("/fs/tree"), Wrap(&Server::HandleTree));
  http_.Get(R("/fs/statfs"), Wrap(&Server::HandleStatfs));
  // Body limits: what the largest legal request of each route needs.
  constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;
  // A move names two paths of up to kMaxPathLen bytes each.
  http_.Post(R("/fs/move"), WrapBody(&Server::HandleMove, 4 * kMaxPathLen + 64 * kKiB));
  http_.Post(R("/fs/upload"), WrapBody(&Server::HandleUpload, kMaxBlobSize));
  http_.Post(R("/fs/snapshot"), WrapBody(&Server::HandleSnapshot, 16 * kMiB));
  http_.Post(R("/fs/blobs/presign"), WrapBody(&Server::HandlePresign, 64 * kKiB));
  http_.Post(R("/fs/blobs/presign-batch"), WrapBody(&Server::HandlePresignBatch, kMiB));
  http_.Post(R("/fs/blobs/batch"), WrapBody(&Server::HandleBlobBatch, kMaxInlineUploadBody));
  http_.Post(R("/fs/blobs/batch-get"), WrapBody(&Server::HandleBlobBatchGet, 8 * kMiB));
  http_.Put(R"(^/blobs/([0-9a-f]{64})$)", WrapBody(&Server::HandleBlobPut, kMaxRequestBody));
  http_.Get(R"(^/blobs/([0-9a-f]{64})$)", Wrap(&Server::HandleBlobGet));
  http_.Post("^/api/cli/auth/start$", WrapBody(&Server::HandleSigninStart, kMaxSigninBody));
  http_.Post("^/api/cli/auth/token$", WrapBody(&Server::HandleSigninToken, kMaxSigninBody));
  http_.Get(R"(^/auth/authorize/([0-9a-f]+)$)", Wrap(&Server::HandleAuthorizePage));
  http_.Get("^/device$", Wrap(&Server::HandleDevicePage));
  http_.Post(R"(^/_admin/([a-z]+)$)", WrapBody(&Server::HandleAdmin, 64 * kKiB));
  http_.Get(R"(^/_admin/([a-z]+)$)", Wrap(&Server::HandleAdmin));
  // Any other request with a body: the body is read and dropped, never
  // held, and the reply is 404.
  auto no_route = [this](const httplib::Request&, httplib::Response& res,
                         const httplib::ContentReader& read) {
    read([this](const char*, size_t n) {
      bytes_in_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      return true;
    });
    if (SendEarlyReply(res)) return;
    ReplyJson(res, 404, json{{"error", "no such route"}, {"code", "ENOENT"}});
  };
  http_.Post(".*", no_route);
  http_.Put(".*", no_route);
  http_.Patch(".*", no_route);
  http_.Delete(".*", no_route);
  http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      std::string text = res.status == 404 ? "no such route" : fmt::format("HTTP {}", res.status);
      ReplyJson(res, res.status,
                json{{"error", text}, {"code", res.status == 404 ? "ENOENT" : ""}});
    }
  });
}

httplib::Server::HandlerResponse Server::PreRoute(const httplib::Request& req,
                                                  httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  t_drop_reply = false;
  t_early.reset();
  // An answer given before the route runs: at once for a request without a
  // body, else once the route has read the body (t_early).
  auto answer = [&](int status, json body) {
    if (!HasBody(req)) {
      ReplyJson(res, status, body);
      return HR::Handled;
    }
    t_early = EarlyReply{status, std::move(body)};
    return HR::Unhandled;
  };
  t_arrived = std::chrono::steady_clock::now();
  if (req.path.starts_with("/_admin/")) return HR::Unhandled;  // never delayed or failed
  if (opts_.latency_ms > 0) {
    base::MutexLock lock(&stop_mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.latency_ms);
    while (!stopped_.load()) {
      if (!stop_cv_.WaitUntil(&stop_mu_, until)) break;
    }
  }
  if (faults_.unavailable()) {
    return answer(503, json{{"error", "service unavailable"}, {"code", ""}});
  }
  auto rule = faults_.Take(req.method, req.path);
  if (!rule) return HR::Unhandled;
  if (rule->action == "hang") {
    if (faults_.Hang()) return HR::Unhandled;  // released: handle it normally
    return answer(503, json{{"error", "server stopping"}, {"code", ""}});
  }
  if (rule->action == "drop") {
    DropConnection(req);
    res.status = 500;
    return HR::Handled;
  }
  if (rule->action == "drop-reply") {
    t_drop_reply = true;
    return HR::Unhandled;
  }
  return answer(rule->status, json{{"error", rule->message}, {"code", rule->code}});
}

base::Status Server::CheckApplyWindow(const httplib::Request& req) {
  if (!req.has_header("X-Quorvel-Apply-Within")) return {};
  const std::string v = req.get_header_value("X-Quorvel-Apply-Within");
  int64_t within = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), within);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || within < 0) {
    return Fail(Invalid(fmt::format("bad X-Quorvel-Apply-Within {:?}", v)));
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t_arrived)
                    .count();
  if (waited <= within) return {};
  return Fail(HttpErrorf(408, "ETIMEDOUT",
                         "not applied: the request waited {} ms, longer than the {} ms its sender "
                         "allows",
                         waited, within));
}

base::Result<Caller> Server::Authenticate(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (h.size() <= kBearer.size() || !std::string_view(h).substr(0, 7).starts_with(kBearer)) {
    return Fail(HttpError(401, "", "missing bearer token"));
  }
  return store_->Authenticate(h.substr(kBearer.size()));
}

base::Status Server::RequireWrite(const RepoCall& call) {
  if (!call.repo.CanWrite()) {
    return Fail(HttpError(403, "EPERM", "this change needs write access (scope repo:write)"));
  }
  return {};
}

base::Result<Server::RepoCall> Server::BeginRepo(const httplib::Request& req, bool write) {
  RepoCall call;
  QV_ASSIGN_OR_RETURN(call.caller, Authenticate(req));
  QV_ASSIGN_OR_RETURN(call.repo,
                      store_->OpenRepo(req.matches[1], req.matches[2], call.caller.user));
  if (!call.caller.Can("repo:read") && !call.caller.Can("repo:write")) {
    return Fail(HttpError(403, "EPERM", "the token grants no repository access"));
  }
  if (!call.caller.Can("repo:write") && call.repo.CanWrite()) call.repo.permission = "read";
  if (write) QV_TRY(RequireWrite(call));
  QV_ASSIGN_OR_RETURN(call.snap, store_->SnapshotId(call.repo.id, req.get_param_value("snapshot")));
  return call;
}

}  // namespace quorvel::server
