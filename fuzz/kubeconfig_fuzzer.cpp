// kubeconfig text; relative file names point into a folder that does not exist.
#include <string_view>

#include "kube/kubeconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)norvane::kube::ParseKubeconfig(std::string_view(reinterpret_cast<const char*>(data), size),
                                       "/nonexistent/norvane-fuzz");
  return 0;
}
