// Bearer tokens: random, handed out once, kept only as their SHA-256.
#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "server/http_error.h"
#include "server/store.h"

namespace quorvel::server {

using base::Fail;

namespace {

constexpr std::string_view kTokenPrefix = "qvt_";

// Joins with single spaces, so two scopes become "repo:read repo:write" and an empty list "".
// Authenticate splits on whitespace, so a scope name must never contain any.
std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

base::Result<std::string> Store::CreateToken(const std::string& user,
                                             const std::vector<std::string>& scopes) {
  base::MutexLock lock(&mu_);
  return CreateTokenLocked(user, scopes);
}

// Expects mu_ to be held already, so a method that is inside its own locked run can issue a token
// without going through CreateToken, which takes the lock.
base::Result<std::string> Store::CreateTokenLocked(const std::string& user,
                                                   const std::vector<std::string>& scopes) {
  if (user.empty()) return Fail(Invalid("empty user name"));
  // A repeated scope passes and is stored twice; the set in Caller folds it back into one.
  for (const auto& s : scopes) {
    if (s != "repo:read" && s != "repo:write") {
      return Fail(Invalid(fmt::format("unknown scope {:?}", s)));
    }
  }
  QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(32));
  std::string token = std::string(kTokenPrefix) + base::Base64URLEncode(rnd);
  Stmt s(*db_, "INSERT INTO tokens(hash,user,scopes,created_ns) VALUES(?,?,?,?)");
  // The hash covers the prefix too, so lookups must hash the token exactly as it was handed out.
  s.Bind(1, base::Sha256Hex(token)).Bind(2, user).Bind(3, JoinScopes(scopes)).Bind(4, clock_());
  QV_TRY(s.Run());
  return token;
}

base::Status Store::RevokeToken(const std::string& token) {
  base::MutexLock lock(&mu_);
  // The row stays, marked with the time. The NULL test keeps the first revocation time: a second
  // call changes no row and gets the same NotFound as an unknown token.
  Stmt s(*db_, "UPDATE tokens SET revoked_ns=? WHERE hash=? AND revoked_ns IS NULL");
  s.Bind(1, clock_()).Bind(2, base::Sha256Hex(token));
  QV_TRY(s.Run());
  if (db_->Changes() == 0) return Fail(NotFound("token"));
  return {};
}

base::Result<Caller> Store::Authenticate(const std::string& token) {
  if (token.empty()) return Fail(HttpError(401, "", "missing bearer token"));
  base::MutexLock lock(&mu_);
  Stmt s(*db_, "SELECT user,scopes FROM tokens WHERE hash=? AND revoked_ns IS NULL");
  s.Bind(1, base::Sha256Hex(token));
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return Fail(HttpError(401, "", "invalid or revoked token"));
  Caller c;
  c.user = s.Text(0);
  std::istringstream in(s.Text(1));
  for (std::string scope; in >> scope;) c.scopes.insert(scope);
  return c;
}

}  // namespace quorvel::server
