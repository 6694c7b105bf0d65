// Test fixture for the server's tests: a data directory in a scratch
// folder, a Store with a hand-moved clock, repository alice/r with a few
// users and tokens, and the service started on 127.0.0.1:0 with helpers
// that speak HTTP to it through httplib::Client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/blob_frame.h"
#include "base/sha256.h"
#include "base/time.h"
#include "server/server.h"
#include "server/store.h"
#include "testing/temp_dir.h"

namespace quorvel::server {

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string code() const { return body.is_object() ? body.value("code", "") : ""; }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot({}); }
  void TearDown() override {
    server_.reset();
    store_.reset();
    tmp_.reset();
  }

  // (Re)starts everything with `opts`, on a fresh data directory.
  void Boot(ServerOptions opts) {
    server_.reset();
    store_.reset();
    tmp_.reset();
    tmp_.emplace("qvserver-test");
    dir_ = tmp_->path();
    now_ = base::NowNs();
    StoreOptions so;
    so.clock = [this] { return now_.load(); };
    auto st = Store::Open(dir_ + "/data", so);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
    ASSERT_TRUE(store_->CreateRepo("alice", "r"));
    ASSERT_TRUE(store_->Grant("alice", "r", "bob", "read"));
    ASSERT_TRUE(store_->Grant("alice", "r", "dave", "write"));
    alice_ = *store_->CreateToken("alice", {"repo:read", "repo:write"});
    alice_ro_ = *store_->CreateToken("alice", {"repo:read"});
    bob_ = *store_->CreateToken("bob", {"repo:read", "repo:write"});
    carol_ = *store_->CreateToken("carol", {"repo:read", "repo:write"});
    dave_ = *store_->CreateToken("dave", {"repo:read", "repo:write"});
    auto srv = Server::Start(store_.get(), opts);
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }

  void Advance(int64_t seconds) { now_ += seconds * 1'000'000'000LL; }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_read_timeout(60, 0);  // sanitizer builds under load answer large bodies slowly
    return c;
  }

  static Reply Wrap(const httplib::Result& r) {
    Reply out;
    if (!r) {
      out.status = -1;
      return out;
    }
    out.status = r->status;
    out.raw = r->body;
    out.body = nlohmann::json::parse(r->body, nullptr, false);
    return out;
  }

  static httplib::Headers Auth(const std::string& token) {
    if (token.empty()) return {};
    return {{"Authorization", "Bearer " + token}};
  }

  // GET <repo prefix><suffix>.
  Reply Get(const std::string& suffix, const std::string& token = "") {
    return Wrap(Client()->Get(("/api/repos/alice/r" + suffix).c_str(), Auth(Tok(token))));
  }
  Reply Post(const std::string& suffix, const nlohmann::json& body, const std::string& token = "") {
    return Wrap(Client()->Post(("/api/repos/alice/r" + suffix).c_str(), Auth(Tok(token)),
                               body.dump(), "application/json"));
  }
  Reply Snapshot(const nlohmann::json& entries, const std::string& token = "") {
    return Post("/fs/snapshot", {{"entries", entries}, {"message", "test"}}, token);
  }
  Reply Entry(const std::string& path, const std::string& query = "") {
    return Get("/fs/entry?path=" + httplib::detail::encode_query_param(path) + query);
  }

  // Uploads blobs through the framed batch endpoint; returns their ids.
  std::string PutBlob(const std::string& content) {
    std::string oid = base::Sha256Hex(content);
    std::string frames = api::EncodeBlobFrames({{oid, content}});
    auto r = Client()->Post("/api/repos/alice/r/fs/blobs/batch", Auth(alice_), frames,
                            std::string(api::kBlobFrameMediaType).c_str());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    return oid;
  }

  // An empty token argument means alice's full token.
  std::string Tok(const std::string& t) const { return t.empty() ? alice_ : t == "-" ? "" : t; }

  std::optional<testkit::TempDir> tmp_;
  std::string dir_;
  std::atomic<int64_t> now_{0};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::string alice_, alice_ro_, bob_, carol_, dave_;
};

}  // namespace quorvel::server
