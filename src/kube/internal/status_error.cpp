/*
 * Turns a failed HTTP answer into an Error. The body is tried first as JSON: if it is an object of
 * kind Status with a non-empty string message, that message, shortened by Cut, becomes the text.
 * Other bodies fall through to a fixed sentence picked by status code. Both paths store the same
 * HTTP status, so a caller can branch on the number whatever the text says.
 */
#include "kube/internal/status_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/cut.h"

namespace norvane::kube::internal {
namespace {

// The texts client-go gives when the server sent no Status.
std::string FallbackText(long status) {
  switch (status) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the server has asked for the client to provide fresh data";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 500:
      return "an error on the server has prevented the request from succeeding";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still "
             "be processing the request";
    default:
      return fmt::format(
          "the server responded with the status code {} but did not return more "
          "information",
          status);
  }
}

}  // namespace

Error StatusError(long http_status, std::string_view body) {
  // With exceptions off, an empty or malformed body gives a discarded value instead of a throw.
  // is_object() is false for it, so HTML, plain text and truncated JSON reach the fallback.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_object()) {
    const auto kind = json.find("kind");
    const auto message = json.find("message");
    // The order of the tests matters: an end() iterator must not be dereferenced, and get_ref
    // throws on a value that is not a string.
    if (kind != json.end() && *kind == "Status" && message != json.end() && message->is_string() &&
        !message->get_ref<const std::string&>().empty()) {
      // The message may quote a refused value whole (a 512 KiB label value).
      return Error(Cut(message->get_ref<const std::string&>()), static_cast<int>(http_status));
    }
  }
  return Error(FallbackText(http_status), static_cast<int>(http_status));
}

}  // namespace norvane::kube::internal
