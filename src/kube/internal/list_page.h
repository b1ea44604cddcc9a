#pragma once

#include <simdjson.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kube/internal/decode.h"
#include "kube/objects.h"

namespace norvane::kube::internal {

// The objects of a list page with their store keys, in the page's order.
using DecodedPage = std::vector<std::pair<std::string, ObjectPtr>>;

// Decodes one list page into `page` (every item, or the first failure) and reads its
// resourceVersion and continue token. Item by item where the page cuts cleanly (see
// CutListItems), so the parser grows to the largest item rather than to the page; the
// outcome is always the one of DecodeWholeListPage.
Status DecodeListPage(const std::string& body, simdjson::dom::parser& parser,
                      const ObjectDecoder& decode, DecodedPage& page, std::string& version,
                      std::string& next);

// The same, parsing the page whole.
Status DecodeWholeListPage(const std::string& body, simdjson::dom::parser& parser,
                           const ObjectDecoder& decode, DecodedPage& page, std::string& version,
                           std::string& next);

}  // namespace norvane::kube::internal
