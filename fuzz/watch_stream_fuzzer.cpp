// A watch stream as it arrives: the bytes cut into chunks at fuzzed places, split into lines,
// and each line decoded as a watch event whose object is a Node or a Secret.
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/informer.h"
#include "kube/internal/decode.h"
#include "kube/internal/line_splitter.h"

namespace {

// The lines of the whole stream read at once: how any chunking must split it.
std::vector<std::string> WholeLines(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    stream.remove_prefix(end + 1);
  }
  return lines;
}

void DecodeEvent(simdjson::dom::parser& parser, const std::string& line) {
  simdjson::dom::element event;
  simdjson::dom::element object;
  std::string_view type;
  if (parser.parse(line).get(event) != simdjson::SUCCESS) return;
  if (event["type"].get(type) != simdjson::SUCCESS) return;
  if (event["object"].get(object) != simdjson::SUCCESS) return;
  for (auto decode : {norvane::kube::internal::DecodeNode, norvane::kube::internal::DecodeSecret}) {
    norvane::Result<norvane::kube::ObjectPtr> obj = decode(object);
    if (obj.ok()) (void)norvane::kube::MetaNamespaceKeyFunc(*obj);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t chunk_seed = input.ConsumeIntegral<size_t>();
  const std::string stream = input.ConsumeRemainingBytesAsString();

  std::vector<std::string> lines;
  norvane::kube::internal::LineSplitter splitter(
      [&](std::string_view line) { lines.emplace_back(line); });
  std::string_view rest = stream;
  for (size_t cut = chunk_seed; !rest.empty(); cut = cut / 7 + 1) {
    const size_t n = std::min(rest.size(), cut % 64 + 1);
    splitter.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  splitter.Finish();
  if (lines != WholeLines(stream)) std::abort();

  simdjson::dom::parser parser;
  for (const std::string& line : lines) DecodeEvent(parser, line);
  return 0;
}
