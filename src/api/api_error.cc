/*
 * Turns the status and body of a failed reply into a base::Error and sorts such errors by how a
 * caller can react to them. ParseAPIError picks a code and a message out of the body and hands
 * them to MakeAPIError, which renders the text and attaches the APIError as the error's detail.
 * The predicates read that detail through As<APIError>(), not the text, so the wording can change
 * without changing how an error is classed.
 */
#include "api/api_error.h"

#include <fmt/format.h>

#include <memory>

#include "api/json_codec.h"
#include "api/types.h"
#include "base/context.h"

namespace quorvel::api {

std::string APIError::Text() const {
  if (!code.empty()) return fmt::format("api: {} {}: {}", status, code, message);
  return fmt::format("api: {}: {}", status, message);
}

base::Error MakeAPIError(int status, std::string code, std::string message) {
  auto d = std::make_shared<APIError>();
  d->status = status;
  d->code = std::move(code);
  d->message = std::move(message);
  // Rendered into a local before the return: the order in which function arguments are evaluated
  // is unspecified, so calling d->Text() next to std::move(d) could read a pointer that has
  // already been emptied.
  std::string text = d->Text();
  return base::Error(std::move(text), std::move(d));
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // Both ends are inclusive, hence the + 1: " busy \n" has b = 1 and e = 4, so four characters,
  // "busy", remain.
  return s.substr(b, e - b + 1);
}

}  // namespace

base::Error ParseAPIError(int status, std::string_view body) {
  // Each field is taken on its own: a bad "error" value does not lose the
  // code.
  ErrorReply reply;
  // A body that is not JSON, or is JSON but no object, leaves both fields empty, and its raw text
  // then serves as the message.
  if (auto j = ParseJson(body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end()) (void)FromJson(*it, &reply.error);
    if (auto it = j->find("code"); it != j->end()) (void)FromJson(*it, &reply.code);
  }
  std::string message = std::move(reply.error);
  // An object without an "error" falls back to its own JSON text: 404 with {"code":"ENOENT"} reads
  // api: 404 ENOENT: {"code":"ENOENT"}. A blank body goes on to the reason phrase, and an unknown
  // status such as 599 leaves the message empty.
  if (message.empty()) message = std::string(TrimSpace(body));
  if (message.empty()) message = std::string(StatusText(status));
  return MakeAPIError(status, std::move(reply.code), std::move(message));
}

// The views point at string literals and so stay valid for the whole run. A changed wording shows
// up in the error texts of replies with a blank body.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Either sign is enough: a 400 with code "ENOENT" counts too, and so does a 404 without a code.
bool IsNotFound(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && (e->status == 404 || e->code == "ENOENT");
}

bool IsConflict(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && (e->status == 409 || e->code == "ECONFLICT");
}

bool IsForbidden(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && e->status == 403;
}

bool IsUnavailable(const base::Error& err) {
  if (const APIError* e = err.As<APIError>()) {
    return e->status >= 500 || e->status == 408 || e->status == 429;
  }
  // Without an APIError there is no status to judge, so everything but a cancellation counts, a
  // TransportError for one.
  return !err.Is(base::ErrCanceled);
}

// Disjoint from IsUnavailable, which takes 408, 429 and 5xx: 404, 409 and 422 are refused, 503 is
// unavailable, and 401 and 403 are neither.
bool IsRefused(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && e->status >= 400 && e->status < 500 && e->status != 401 &&
         e->status != 403 && e->status != 408 && e->status != 429;
}

bool IsUnauthorized(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e != nullptr && e->status == 401;
}

}  // namespace quorvel::api
