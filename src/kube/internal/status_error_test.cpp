/*
 * Runs StatusError over a table of status codes and bodies and compares both the text and the
 * stored code. The table covers usable Status messages, one of them long enough to be cut, and
 * bodies that must give the fallback sentence.
 */
#include "kube/internal/status_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace norvane::kube::internal {
namespace {

TEST(StatusErrorTest, TakesTheStatusMessageOrNamesTheCode) {
  struct Case {
    long code;
    std::string body;
    std::string want;
  };
  // The API server quotes a refused label value whole; the error keeps its first KiB.
  const std::string refused = "Node \"n1\" is invalid: metadata.labels: Invalid value: \"" +
                              std::string(512 * 1024, 'v') + "\"";
  // The long message is 55 bytes of lead-in, 524288 of 'v' and a closing quote, 524344 in all; its
  // first 1024 bytes survive, followed by the note with the full size. The 401 body breaks off
  // after "message":, so it does not parse although it starts like a Status.
  const std::vector<Case> cases = {
      {422, nlohmann::json{{"kind", "Status"}, {"message", refused}}.dump(),
       refused.substr(0, 1024) + "... [cut, " + std::to_string(refused.size()) + " bytes in all]"},
      {404,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"nodes \"n1\" not found","reason":"NotFound","code":404})",
       "nodes \"n1\" not found"},
      {409, R"({"kind":"Status","message":"the object has been modified"})",
       "the object has been modified"},
      {409, "", "the server reported a conflict"},
      {404, "404 page not found\n", "the server could not find the requested resource"},
      {500, R"({"kind":"Node","message":"not a status"})",
       "an error on the server has prevented the request from succeeding"},
      {403, R"({"kind":"Status","message":""})",
       "the server does not allow access to the requested resource"},
      {418, "<html>teapot</html>",
       "the server responded with the status code 418 but did not return more information"},
      {401, R"({"kind":"Status","message":)",
       "the server has asked for the client to provide credentials"},
  };
  for (const Case& c : cases) {
    // One body is over 512 KiB, so the trace takes at most 200 bytes of it.
    SCOPED_TRACE(c.body.substr(0, 200));
    const Error error = StatusError(c.code, c.body);
    EXPECT_EQ(error.message(), c.want);
    EXPECT_EQ(error.http_status(), c.code);
  }
}

}  // namespace
}  // namespace norvane::kube::internal
