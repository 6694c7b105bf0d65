// Sign-in requests of the loopback and device flows. Device codes and
// authorization codes are random and stored only as SHA-256 hashes; an
// authorization code works once, within a minute, and only with the PKCE
// verifier whose S256 challenge started the request.
#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "server/http_error.h"
#include "server/store.h"

namespace quorvel::server {

using base::Fail;

namespace {

// Times here are int64 nanoseconds as clock_() returns them; only interval_s is in seconds and has
// to be multiplied by this before it is compared.
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kAuthCodeTtlNs = 60 * kSecondNs;
// Twenty upper-case letters without vowels or digits, so there are no 0/O or 1/I pairs to misread.
// NormalizeUserCode folds input to upper case, so a lower-case letter added here could never be
// matched.
constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";

base::Error OAuthError(std::string word, std::string text) {
  return HttpError(400, std::move(word), std::move(text));
}

// Each of the 8 random bytes picks one letter by its remainder modulo 20: byte 45 gives index 5,
// 'H'. The hyphen goes in before the fifth letter, giving the XXXX-XXXX form that is stored and
// compared.
base::Result<std::string> NewUserCode() {
  QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(8));
  std::string code;
  for (size_t i = 0; i < rnd.size(); ++i) {
    if (i == 4) code += '-';
    code += kUserCodeAlphabet[static_cast<unsigned char>(rnd[i]) % kUserCodeAlphabet.size()];
  }
  return code;
}

// Brings typed input to the stored form: "bcdf ghjk" loses its space, becomes "BCDFGHJK" and then
// "BCDF-GHJK". Input of any other length gets no hyphen and so matches no stored code.
std::string NormalizeUserCode(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (out.size() == 8) out.insert(4, "-");
  return out;
}

// Runs of spaces and trailing spaces yield no empty scopes: "a  b " gives {"a", "b"}, since at i=2
// the next space is also at 2 and nothing is pushed. An empty string gives an empty list.
std::vector<std::string> SplitScopes(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ReadSignin reads these by position, 0 to 13, so a change of order here must be made there too.
// PollDevice appends `used` as column 14, which moves if a column is added.
constexpr std::string_view kSigninColumns =
    "id,flow,client_name,scopes,code_challenge,redirect_uri,state,user_code,status,user,"
    "interval_s,last_poll_ns,created_ns,expires_ns";

SigninRequest ReadSignin(const Stmt& s) {
  SigninRequest r;
  r.id = s.Text(0);
  r.flow = s.Text(1);
  r.client_name = s.Text(2);
  r.scopes = s.Text(3);
  r.code_challenge = s.Text(4);
  r.redirect_uri = s.Text(5);
  r.state = s.Text(6);
  r.user_code = s.Text(7);
  r.status = s.Text(8);
  r.user = s.Text(9);
  r.interval_s = s.Int(10);
  r.last_poll_ns = s.Int(11);
  r.created_ns = s.Int(12);
  r.expires_ns = s.Int(13);
  return r;
}

}  // namespace

// Works on a copy of `req`: id, user code and times are overwritten, while a non-empty status is
// kept, so a caller may store a request that is already decided. The plain device code exists only
// in the returned value.
base::Result<SigninStarted> Store::StartSignin(const SigninRequest& req, int64_t ttl_ns,
                                               int max_open) {
  base::MutexLock lock(&mu_);
  SigninStarted out;
  out.request = req;
  SigninRequest& r = out.request;
  QV_ASSIGN_OR_RETURN(std::string id, base::RandomBytes(16));
  r.id = base::HexEncode(id);
  QV_ASSIGN_OR_RETURN(r.user_code, NewUserCode());
  r.created_ns = clock_();
  r.expires_ns = r.created_ns + ttl_ns;
  if (r.status.empty()) r.status = "pending";
  {
    // Requests anyone may start; those long past every expiry are dropped
    // here so that they cannot pile up.
    const int64_t old = r.created_ns - 3600 * kSecondNs;
    Stmt gone(*db_,
              "DELETE FROM signin_requests WHERE expires_ns < ? "
              "AND (auth_code_expires_ns IS NULL OR auth_code_expires_ns < ?)");
    gone.Bind(1, old).Bind(2, old);
    QV_TRY(gone.Run());
  }
  // Stays empty for other flows and is then bound as NULL. The column is UNIQUE, which allows many
  // NULLs but would refuse a second empty string.
  std::optional<std::string> device_hash;
  if (r.flow == "device") {
    QV_ASSIGN_OR_RETURN(std::string dc, base::RandomBytes(32));
    out.device_code = base::Base64URLEncode(dc);
    device_hash = base::Sha256Hex(out.device_code);
  }
  Stmt s(*db_,
         "INSERT INTO signin_requests(id,flow,client_name,scopes,code_challenge,redirect_uri,"
         "state,user_code,device_code_hash,status,user,interval_s,created_ns,expires_ns) "
         "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  s.Bind(1, r.id).Bind(2, r.flow).Bind(3, r.client_name).Bind(4, r.scopes);
  s.Bind(5, r.code_challenge).Bind(6, r.redirect_uri).Bind(7, r.state).Bind(8, r.user_code);
  s.Bind(9, device_hash).Bind(10, r.status).Bind(11, r.user).Bind(12, r.interval_s);
  s.Bind(13, r.created_ns).Bind(14, r.expires_ns);
  QV_TRY(s.Run());
  // Anyone may start requests: only the newest `max_open` unused ones stay.
  Stmt cap(*db_,
           "DELETE FROM signin_requests WHERE rowid IN (SELECT rowid FROM signin_requests "
           "WHERE used=0 ORDER BY created_ns DESC, rowid DESC LIMIT -1 OFFSET ?)");
  // LIMIT -1 means no limit and OFFSET skips the newest rows: with max_open 3 and five unused
  // rows, the two oldest go. The floor of 1 keeps a max_open of 0 from deleting the row just
  // inserted.
  cap.Bind(1, static_cast<int64_t>(std::max(max_open, 1)));
  QV_TRY(cap.Run());
  return out;
}

// Applies no filter on status, expiry or use, so callers must look at status and expires_ns
// themselves.
base::Result<SigninRequest> Store::SigninById(const std::string& id) {
  base::MutexLock lock(&mu_);
  Stmt s(*db_,
         std::string("SELECT ") + std::string(kSigninColumns) + " FROM signin_requests WHERE id=?");
  s.Bind(1, id);
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return Fail(NotFound("sign-in request"));
  return ReadSignin(s);
}

// Check and change are one UPDATE, so a request can be decided only once. An unknown, expired,
// used or already decided code all end in zero changed rows and the same NotFound.
base::Status Store::DecideSignin(const std::string& user_code, const std::string& user, bool deny) {
  if (!deny && user.empty()) return Fail(Invalid("approving needs a user name"));
  base::MutexLock lock(&mu_);
  Stmt s(*db_,
         "UPDATE signin_requests SET status=?,user=? "
         "WHERE user_code=? AND status='pending' AND used=0 AND expires_ns>?");
  s.Bind(1, deny ? "denied" : "approved").Bind(2, deny ? std::string() : user);
  s.Bind(3, NormalizeUserCode(user_code)).Bind(4, clock_());
  QV_TRY(s.Run());
  if (db_->Changes() == 0) return Fail(NotFound("pending sign-in request " + user_code));
  return {};
}

// Calling this again for the same request replaces the stored hash, so the earlier code stops
// working. The code gets its full 60 seconds even if the request itself expires sooner, because
// ExchangeCode checks only auth_code_expires_ns.
base::Result<std::string> Store::IssueAuthCode(const std::string& id) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(std::string rnd, base::RandomBytes(32));
  std::string code = base::Base64URLEncode(rnd);
  int64_t now = clock_();
  Stmt s(*db_,
         "UPDATE signin_requests SET auth_code_hash=?,auth_code_expires_ns=? "
         "WHERE id=? AND flow='loopback' AND status='approved' AND used=0 AND expires_ns>?");
  s.Bind(1, base::Sha256Hex(code)).Bind(2, now + kAuthCodeTtlNs).Bind(3, id).Bind(4, now);
  QV_TRY(s.Run());
  if (db_->Changes() == 0) return Fail(NotFound("approved sign-in request"));
  return code;
}

// Lookup, checks, marking as used and token creation share one transaction. Any early return rolls
// it back, so a failed exchange leaves the row as it was.
base::Result<TokenGrant> Store::ExchangeCode(const std::string& code, const std::string& verifier) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  Stmt s(*db_,
         "SELECT id,code_challenge,user,scopes,auth_code_expires_ns FROM signin_requests "
         "WHERE auth_code_hash=? AND used=0 AND status='approved'");
  s.Bind(1, base::Sha256Hex(code));
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (code.empty() || !row) return Fail(OAuthError("invalid_grant", "unknown or used code"));
  std::string id = s.Text(0), challenge = s.Text(1), user = s.Text(2), scopes = s.Text(3);
  if (s.Int(4) <= clock_()) return Fail(OAuthError("invalid_grant", "the code has expired"));
  auto digest = base::Sha256Sum(verifier);
  // The PKCE challenge is the base64url form of the raw 32 digest bytes, so the hex helper used
  // for the stored hashes would not match here.
  std::string want = base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (verifier.empty() || want != challenge) {
    return Fail(OAuthError("invalid_grant", "the code verifier does not match"));
  }
  // Marked before the token is made, but both become visible only at Commit: if CreateTokenLocked
  // fails, the code is unused again. That call runs inside this transaction and under mu_, so it
  // must not begin or lock again.
  Stmt used(*db_, "UPDATE signin_requests SET used=1 WHERE id=?");
  used.Bind(1, id);
  QV_TRY(used.Run());
  TokenGrant g;
  g.scopes = SplitScopes(scopes);
  QV_ASSIGN_OR_RETURN(g.token, CreateTokenLocked(user, g.scopes));
  QV_TRY(tx.Commit());
  return g;
}

// The order of the checks decides the answer: a request that was approved but has expired reports
// expired_token, and an approved one is granted before the polling speed is looked at.
base::Result<TokenGrant> Store::PollDevice(const std::string& device_code) {
  base::MutexLock lock(&mu_);
  Tx tx(*db_);
  QV_TRY(tx.status());
  Stmt s(*db_, std::string("SELECT ") + std::string(kSigninColumns) +
                   ",used FROM signin_requests WHERE device_code_hash=? AND flow='device'");
  s.Bind(1, base::Sha256Hex(device_code));
  QV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (device_code.empty() || !row || s.Int(14) != 0) {
    return Fail(OAuthError("invalid_grant", "unknown or used device code"));
  }
  SigninRequest r = ReadSignin(s);
  int64_t now = clock_();
  if (now >= r.expires_ns) return Fail(OAuthError("expired_token", "the request has expired"));
  if (r.status == "denied") return Fail(OAuthError("access_denied", "the request was denied"));
  if (r.status == "approved") {
    Stmt used(*db_, "UPDATE signin_requests SET used=1 WHERE id=?");
    used.Bind(1, r.id);
    QV_TRY(used.Run());
    TokenGrant g;
    g.scopes = SplitScopes(r.scopes);
    QV_ASSIGN_OR_RETURN(g.token, CreateTokenLocked(r.user, g.scopes));
    QV_TRY(tx.Commit());
    return g;
  }
  // A last_poll_ns of 0 means no poll yet, so the first is never too fast. With interval_s 5 and a
  // poll 3 s after the last, the interval becomes 10, counted from this poll since last_poll_ns
  // moves as well.
  bool too_fast = r.last_poll_ns != 0 && now - r.last_poll_ns < r.interval_s * kSecondNs;
  Stmt poll(*db_, "UPDATE signin_requests SET last_poll_ns=?,interval_s=? WHERE id=?");
  poll.Bind(1, now).Bind(2, too_fast ? r.interval_s + 5 : r.interval_s).Bind(3, r.id);
  QV_TRY(poll.Run());
  // Committed before the error returns below; otherwise the rollback would lose the poll time and
  // the longer interval.
  QV_TRY(tx.Commit());
  if (too_fast) return Fail(OAuthError("slow_down", "polling too fast"));
  return Fail(OAuthError("authorization_pending", "waiting for approval"));
}

}  // namespace quorvel::server
