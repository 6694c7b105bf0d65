// Error values and Result<T>.
//
// An Error is an immutable, cheaply copied value: its full text, an optional
// cause (the error it wraps), an optional identity and an optional detail
// object. Wrapping keeps the whole chain, so a caller can ask anywhere in the
// chain whether a sentinel (Is) or a kind of detail (As) is present:
//
//   Result<Node> n = Lookup(ctx, path);
//   if (!n && n.error().Is(cache::ErrNotFound)) ...
//   return std::unexpected(Wrap(err, "open cache"));   // "open cache: <cause>"
//
// Errors never cross a module boundary as exceptions. Thread-safe: an Error
// is immutable after construction.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::base {

// Extra structured data an error may carry (an API status, an errno).
// Callers find it anywhere in the chain with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error carrying a detail object.
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // Makes a sentinel: a value callers compare against with Is().
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // Returns an error whose text is `text` and whose cause is `cause`. The
  // text should already contain the cause's text where the format had ": %w".
  static Error Wrapping(std::string text, const Error& cause,
                        std::shared_ptr<const ErrorDetail> detail = nullptr);

  const std::string& message() const { return rep_->text; }
  const char* what() const { return rep_->text.c_str(); }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any error in its cause chain is `target` itself
  // (the same value, not merely the same text).
  bool Is(const Error& target) const;

  // The first detail of type T found along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->rep_->detail.get())) return d;
    }
    return nullptr;
  }

  bool operator==(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf("cannot read %s") in this code base's spelling: a new plain error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<context>: <cause>" keeping the cause in the chain.
Error Wrap(const Error& cause, std::string_view context);

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// An operating-system error number, as a detail.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

// The text of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", carrying ErrnoDetail. For example
// ErrnoError("open", "/x", ENOENT) is "open /x: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const Error& e);

}  // namespace quorvel::base

template <>
struct fmt::formatter<quorvel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvel::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define QV_TRY(expr)                                                                  \
  do {                                                                                \
    auto qv_try_result_ = (expr);                                                     \
    if (!qv_try_result_) return ::std::unexpected(std::move(qv_try_result_).error()); \
  } while (0)

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)
// QV_ASSIGN_OR_RETURN(auto x, Compute()); declares/assigns x or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
