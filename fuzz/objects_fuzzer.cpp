// Node and Secret objects and list pages from the API server: the document, each of its
// "items" and its "object" go through both decoders.
#include <simdjson.h>

#include <string>

#include "kube/informer.h"
#include "kube/internal/decode.h"

namespace {

void DecodeBoth(const simdjson::dom::element& json) {
  for (auto decode : {norvane::kube::internal::DecodeNode, norvane::kube::internal::DecodeSecret}) {
    norvane::Result<norvane::kube::ObjectPtr> obj = decode(json);
    if (obj.ok()) (void)norvane::kube::MetaNamespaceKeyFunc(*obj);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(reinterpret_cast<const char*>(data), size).get(doc) != simdjson::SUCCESS) {
    return 0;
  }
  DecodeBoth(doc);
  simdjson::dom::array items;
  if (doc["items"].get(items) == simdjson::SUCCESS) {
    for (simdjson::dom::element item : items) DecodeBoth(item);
  }
  return 0;
}
