/*
 * Checks how reply bodies become APIErrors and how the predicates classify them. One table feeds
 * ParseAPIError and compares both the rendered text and the detail's fields; the other builds
 * errors directly and buries them under two wraps before asking the predicates.
 */
#include "api/api_error.h"

#include <gtest/gtest.h>

namespace quorvel::api {
namespace {

TEST(APIErrorTest, ParseAndText) {
  struct Case {
    int status;
    std::string body, text, code, message;
  };
  // The rows walk down the message's fallbacks: the "error" field, the trimmed body, the reason
  // phrase, and for 599 nothing, which leaves the text ending in a space.
  const Case cases[] = {
      {404, R"({"error":"gone","code":"ENOENT"})", "api: 404 ENOENT: gone", "ENOENT", "gone"},
      {503, "", "api: 503: Service Unavailable", "", "Service Unavailable"},
      {500, " busy \n", "api: 500: busy", "", "busy"},
      {409, R"({"code":"EEXIST"})", R"(api: 409 EEXIST: {"code":"EEXIST"})", "EEXIST",
       R"({"code":"EEXIST"})"},
      {599, "  ", "api: 599: ", "", ""},
      {400, R"({"error": 5, "code": "EIO"})", R"(api: 400 EIO: {"error": 5, "code": "EIO"})", "EIO",
       R"({"error": 5, "code": "EIO"})"},
  };
  for (const Case& c : cases) {
    base::Error err = ParseAPIError(c.status, c.body);
    EXPECT_EQ(err.message(), c.text) << c.body;
    const APIError* d = err.As<APIError>();
    // ASSERT rather than EXPECT, because the next lines dereference `d`.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->message, c.message);
  }
}

TEST(APIErrorTest, PredicatesLookThroughWrapping) {
  struct Case {
    int status;
    std::string code;
    bool not_found, conflict, forbidden, unauthorized;
  };
  // Rows where status and code disagree show that either one is enough for not-found and conflict.
  const Case cases[] = {
      {404, "", true, false, false, false},          {404, "EPERM", true, false, false, false},
      {410, "ENOENT", true, false, false, false},    {409, "EEXIST", false, true, false, false},
      {500, "ECONFLICT", false, true, false, false}, {403, "", false, false, true, false},
      {401, "", false, false, false, true},          {400, "EINVAL", false, false, false, false},
  };
  for (const Case& c : cases) {
    base::Error err = base::Wrap(base::Wrap(MakeAPIError(c.status, c.code, "m"), "inner"), "outer");
    EXPECT_EQ(IsNotFound(err), c.not_found) << c.status << c.code;
    EXPECT_EQ(IsConflict(err), c.conflict) << c.status << c.code;
    EXPECT_EQ(IsForbidden(err), c.forbidden) << c.status << c.code;
    EXPECT_EQ(IsUnauthorized(err), c.unauthorized) << c.status << c.code;
  }
  // The text reads like an API error but there is no detail behind it, so no predicate may match.
  base::Error plain("api: 404 ENOENT: looks like one");
  EXPECT_FALSE(IsNotFound(plain) || IsConflict(plain) || IsForbidden(plain) ||
               IsUnauthorized(plain));
}

}  // namespace
}  // namespace quorvel::api
