/*
 * Turns JSON text into the cached object forms by parsing it with a simdjson parser local to each
 * call, then handing the elements to the internal decoders. Parse and decode failures both come
 * back as errors under a prefix that names the operation.
 */
#include "kube/parse.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <string>
#include <utility>

#include "kube/internal/decode.h"

namespace norvane::kube {

namespace dom = simdjson::dom;

Result<std::shared_ptr<const Node>> ParseNode(std::string_view json) {
  dom::parser parser;
  dom::element element;
  if (auto error = parser.parse(json.data(), json.size()).get(element);
      error != simdjson::SUCCESS) {
    return Error(fmt::format("decode node: {}", simdjson::error_message(error)));
  }
  Result<ObjectPtr> node = internal::DecodeNode(element);
  if (!node.ok()) return Error::Wrap("decode node", node.error());
  // The cast is unchecked and rests on DecodeNode producing a Node.
  return std::static_pointer_cast<const Node>(*node);
}

Result<std::vector<ObjectPtr>> ParseSecretList(std::string_view json) {
  dom::parser parser;
  dom::element doc;
  if (auto error = parser.parse(json.data(), json.size()).get(doc); error != simdjson::SUCCESS) {
    return Error(std::string("decoding secret list: ") + simdjson::error_message(error));
  }
  dom::array items;
  dom::element field;
  // The lookup comes first because field is set only when it succeeds, so the null test never runs
  // on an unset element.
  if (doc["items"].get(field) != simdjson::SUCCESS || field.is_null()) {
    return std::vector<ObjectPtr>();
  }
  if (field.get(items) != simdjson::SUCCESS) {
    return Error("decoding secret list: items must be a list");
  }
  std::vector<ObjectPtr> secrets;
  secrets.reserve(items.size());
  for (dom::element item : items) {
    Result<ObjectPtr> secret = internal::DecodeSecret(item);
    // One undecodable item fails the whole list.
    if (!secret.ok()) return Error::Wrap("decoding secret list", secret.error());
    secrets.push_back(std::move(*secret));
  }
  return secrets;
}

}  // namespace norvane::kube
