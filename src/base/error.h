#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace norvane {

// An error value: a message, an optional wrapped cause, an optional HTTP status and an
// identity for fixed errors that callers compare against (see Is). Copies share one
// immutable representation, so passing errors around is cheap.
class Error {
 public:
  explicit Error(std::string message, int http_status = 0);

  // A fixed error with an identity of its own; compare with Is().
  static Error Sentinel(std::string message);

  // "<context>: <cause message><suffix>", keeping the cause retrievable. The suffix adds what
  // the cause cannot know, such as which of many inputs it was about.
  static Error Wrap(std::string_view context, const Error& cause, std::string_view suffix = {});

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause.get(); }
  // The HTTP status of this error or of the nearest cause that has one; 0 when none.
  int http_status() const;
  // Whether this error or one of its causes is the given sentinel.
  bool Is(const Error& sentinel) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    int http_status = 0;
    const void* identity = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace norvane
