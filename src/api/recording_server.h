// RecordingServer: a real HTTP server on 127.0.0.1 for the client's tests.
// It records every request it receives and answers with a reply chosen by
// the test's handler. Test-only (header-only; not part of the library).
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace quorvel::api::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path as the server saw it
  std::string target;  // raw request target: path and query as sent
  std::string body;
  httplib::Headers headers;
  int remote_port = -1;

  std::string RawPath() const { return target.substr(0, target.find('?')); }
  std::string RawQuery() const {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class RecordingServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  RecordingServer() {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
    server_.Get(".*", h);
    server_.Post(".*", h);
    server_.Put(".*", h);
    server_.Delete(".*", h);
    server_.Patch(".*", h);
    server_.set_keep_alive_max_count(100000);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordingServer() {
    // stop() does nothing before the accept loop has started.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  using RawHandler = std::function<void(const RecordedRequest&, httplib::Response&)>;

  // Answers every later request (default: 200 with "{}").
  void OnRequest(Handler h) {
    OnRequestRaw([h = std::move(h)](const RecordedRequest& r, httplib::Response& res) {
      CannedReply reply = h(r);
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
    });
  }
  // Answers with full control of the response (streamed or slow bodies).
  void OnRequestRaw(RawHandler fn) {
    base::MutexLock lock(&mu_);
    handler_ = std::move(fn);
  }

  std::vector<RecordedRequest> requests() const {
    base::MutexLock lock(&mu_);
    return requests_;
  }
  size_t count() const {
    base::MutexLock lock(&mu_);
    return requests_.size();
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.headers = req.headers;
    r.remote_port = req.remote_port;
    RawHandler h;
    {
      base::MutexLock lock(&mu_);
      requests_.push_back(r);
      h = handler_;
    }
    if (h) {
      h(r, res);
    } else {
      res.set_content("{}", "application/json");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable base::Mutex mu_;
  RawHandler handler_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace quorvel::api::testing
