/*
 * Collects the cluster's nodes by requesting one page after another, decoding each body and moving
 * its objects into one vector until no continue token is left.
 */
#include "kube/list_nodes.h"

#include <fmt/format.h>
#include <simdjson.h>

#include "base/strings.h"
#include "kube/internal/decode.h"
#include "kube/internal/list_page.h"

namespace norvane::kube {

Result<std::vector<std::shared_ptr<const Node>>> ListNodes(Client& client, int page_size) {
  simdjson::dom::parser parser;
  std::vector<std::shared_ptr<const Node>> nodes;
  std::string version;
  std::string next;
  do {
    std::string path = fmt::format("/api/v1/nodes?limit={}", page_size);
    if (!next.empty()) path += "&continue=" + EscapeQueryValue(next);
    Result<std::string> body = client.Get(path);
    // An error on any page discards the nodes gathered so far, so a caller never takes a partial
    // list for the whole.
    if (!body.ok()) return body.error();
    internal::DecodedPage page;
    if (Status decoded =
            internal::DecodeListPage(*body, parser, &internal::DecodeNode, page, version, next);
        !decoded) {
      return decoded.error();
    }
    for (auto& [key, object] : page) {
      nodes.push_back(std::static_pointer_cast<const Node>(std::move(object)));
    }
  } while (!next.empty());
  return nodes;
}

}  // namespace norvane::kube
