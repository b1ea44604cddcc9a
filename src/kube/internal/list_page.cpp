#include "kube/internal/list_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kube/informer.h"
#include "kube/internal/list_items.h"

namespace norvane::kube::internal {
namespace {

namespace dom = simdjson::dom;

std::string_view StringAt(dom::element element, std::string_view pointer) {
  std::string_view value;
  if (element.at_pointer(pointer).get(value) != simdjson::SUCCESS) return {};
  return value;
}

Status DecodeItem(dom::element item, const ObjectDecoder& decode, DecodedPage& page) {
  Result<ObjectPtr> obj = decode(item);
  if (!obj.ok()) return Error::Wrap("decode list item", obj.error());
  std::optional<std::string> key = MetaNamespaceKeyFunc(*obj);
  if (!key) return Error("decode list item: an object without a name");
  page.emplace_back(std::move(*key), std::move(*obj));
  return OkStatus();
}

}  // namespace

Status DecodeWholeListPage(const std::string& body, dom::parser& parser,
                           const ObjectDecoder& decode, DecodedPage& page, std::string& version,
                           std::string& next) {
  page.clear();
  dom::element doc;
  if (auto error = parser.parse(body).get(doc); error != simdjson::SUCCESS) {
    return Error(fmt::format("decode list: {}", simdjson::error_message(error)));
  }
  version = StringAt(doc, "/metadata/resourceVersion");
  next = StringAt(doc, "/metadata/continue");
  dom::array items;
  const auto error = doc["items"].get(items);
  if (error == simdjson::NO_SUCH_FIELD) return OkStatus();  // no items: an empty page
  if (error != simdjson::SUCCESS) return Error("decode list: items: must be a list");
  page.reserve(items.size());
  for (dom::element item : items) {
    if (Status decoded = DecodeItem(item, decode, page); !decoded) return decoded;
  }
  return OkStatus();
}

Status DecodeListPage(const std::string& body, dom::parser& parser, const ObjectDecoder& decode,
                      DecodedPage& page, std::string& version, std::string& next) {
  // Item by item where the page cuts cleanly, so the parser grows to the largest item rather
  // than to the page. Where any piece fails to parse, the page is parsed whole, so that the
  // outcome is always the one a whole parse gives.
  ListItems cut;
  dom::element rest;
  if (!CutListItems(body, cut) || parser.parse(cut.rest).get(rest) != simdjson::SUCCESS) {
    return DecodeWholeListPage(body, parser, decode, page, version, next);
  }
  dom::parser item_parser;
  // An item lies two levels down in the page: the page's depth limit, counted from the item.
  if (item_parser.allocate(0, simdjson::DEFAULT_MAX_DEPTH - 2) != simdjson::SUCCESS) {
    return DecodeWholeListPage(body, parser, decode, page, version, next);
  }
  auto parses = [&](std::string_view text) {
    dom::element ignored;
    return item_parser.parse(text.data(), text.size()).get(ignored) == simdjson::SUCCESS;
  };
  page.reserve(cut.items.size());
  for (std::size_t i = 0; i < cut.items.size(); ++i) {
    dom::element item;
    if (item_parser.parse(cut.items[i].data(), cut.items[i].size()).get(item) !=
        simdjson::SUCCESS) {
      return DecodeWholeListPage(body, parser, decode, page, version, next);
    }
    if (Status decoded = DecodeItem(item, decode, page); !decoded) {
      // A whole parse would have failed first on a later item that is not JSON.
      if (std::all_of(cut.items.begin() + static_cast<std::ptrdiff_t>(i) + 1, cut.items.end(),
                      parses)) {
        return decoded;
      }
      return DecodeWholeListPage(body, parser, decode, page, version, next);
    }
  }
  version = StringAt(rest, "/metadata/resourceVersion");
  next = StringAt(rest, "/metadata/continue");
  return OkStatus();
}

}  // namespace norvane::kube::internal
