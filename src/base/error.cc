/*
 * Builds errors, links them into cause chains and searches those chains. Copies of an Error share
 * one immutable record, and comparing record pointers is what lets a sentinel be recognized
 * however deeply it is wrapped.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace quorvel::base {

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, std::move(detail)})) {}

Error Error::Wrapping(std::string text, const Error& cause,
                      std::shared_ptr<const ErrorDetail> detail) {
  Error e(std::move(text));
  // A record is const once built, so adding the cause takes a second one, which replaces the
  // first.
  e.rep_ = std::make_shared<const Rep>(
      Rep{e.rep_->text, std::make_shared<const Error>(cause), std::move(detail)});
  return e;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Wrapping copies the cause, but the copy keeps the same record and so still matches.
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error::Wrapping(std::move(text), cause);
}

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text, which need not be in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               std::make_shared<const ErrnoDetail>(err));
}

int ErrnoOf(const Error& e) {
  const ErrnoDetail* d = e.As<ErrnoDetail>();
  return d ? d->err : 0;
}

}  // namespace quorvel::base
