// APIError: the error for every service reply with status 400 or above.
//
// It travels as a detail of a base::Error, so callers find it anywhere in a
// chain of wrapped errors:
//
//   if (const api::APIError* e = err.As<api::APIError>()) ... e->status ...
//   if (api::IsNotFound(err)) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::api {

struct APIError : base::ErrorDetail {
  int status = 0;       // HTTP status of the reply
  std::string code;     // the service's error code ("ENOENT", ...), may be empty
  std::string message;  // human-readable message

  // "api: <status> <code>: <message>", or "api: <status>: <message>" without
  // a code.
  std::string Text() const;
};

// An error whose text is the APIError's and which carries it as its detail.
base::Error MakeAPIError(int status, std::string code, std::string message);

// Builds the error for a reply with `status` and body `body`: the message is
// the body's "error", else the trimmed body text, else the status's standard
// reason phrase; the code is the body's "code". A body that is not an error
// object is not itself an error.
base::Error ParseAPIError(int status, std::string_view body);

// The standard reason phrase of an HTTP status ("Not Found"); empty for an
// unknown status.
std::string_view StatusText(int status);

// Predicates over any error, looking through wrapped causes. An error that
// carries no APIError satisfies none of them.
bool IsNotFound(const base::Error& err);      // status 404 or code "ENOENT"
bool IsConflict(const base::Error& err);      // status 409 or code "ECONFLICT"
bool IsForbidden(const base::Error& err);     // status 403
bool IsUnauthorized(const base::Error& err);  // status 401

// Whether the service could not answer: no reply at all (a transport
// error, the client's own time limit) or a status saying it cannot now
// (5xx, 408, 429). A caller's cancellation is not.
bool IsUnavailable(const base::Error& err);
// Whether the service refused the request in a way no retry changes: a
// 4xx other than the access and rate ones (401, 403, 408, 429).
bool IsRefused(const base::Error& err);

}  // namespace quorvel::api
