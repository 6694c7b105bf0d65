// Errors that carry the HTTP status and error code a reply should use.
//
// Handlers return base::Error values; the routing layer turns an error with
// an HttpErrorDetail into {"error": text, "code": code} with that status and
// any other error into a 500.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quorvel::server {

struct HttpErrorDetail : base::ErrorDetail {
  HttpErrorDetail(int s, std::string c) : status(s), code(std::move(c)) {}
  int status;
  std::string code;
};

inline base::Error HttpError(int status, std::string code, std::string text) {
  return base::Error(std::move(text), std::make_shared<HttpErrorDetail>(status, std::move(code)));
}

template <class... Args>
base::Error HttpErrorf(int status, std::string code, fmt::format_string<Args...> f,
                       Args&&... args) {
  return HttpError(status, std::move(code), fmt::format(f, std::forward<Args>(args)...));
}

inline base::Error NotFound(const std::string& what) {
  return HttpError(404, "ENOENT", what + ": not found");
}
inline base::Error Invalid(std::string text) { return HttpError(400, "EINVAL", std::move(text)); }

}  // namespace quorvel::server
