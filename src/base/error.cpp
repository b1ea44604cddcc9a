/*
 * Builds immutable error representations and answers questions about them by walking the chain of
 * causes from the outermost error inwards. Wrapping adds an outer link with neither status nor
 * identity of its own, so both lookups must descend to find one.
 */
#include "base/error.h"

namespace norvane {

Error::Error(std::string message, int http_status)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, http_status, nullptr})) {}

Error Error::Sentinel(std::string message) {
  auto rep = std::make_shared<Rep>(Rep{std::move(message), nullptr, 0, nullptr});
  // The representation's own address is the identity: copies and wrapped causes share the
  // representation, so it stays unique while one of them lives.
  rep->identity = rep.get();
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string_view context, const Error& cause, std::string_view suffix) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size() + suffix.size());
  message.append(context).append(": ").append(cause.message()).append(suffix);
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::make_shared<const Error>(cause), 0, nullptr}));
}

int Error::http_status() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_->http_status != 0) return e->rep_->http_status;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  const void* wanted = sentinel.rep_->identity;
  // Errors not made by Sentinel all have a null identity; without this they would match one
  // another.
  if (wanted == nullptr) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_->identity == wanted) return true;
  }
  return false;
}

}  // namespace norvane
