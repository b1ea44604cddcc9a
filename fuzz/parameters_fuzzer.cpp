// The audit-log Secret's data: each of its keys present or absent, with fuzzed bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "handler/auditlogs/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  norvane::kube::Secret secret;
  for (const char* key : {"host", "port", "username", "password", "ca.crt"}) {
    if (input.ConsumeBool()) secret.Data[key] = input.ConsumeRandomLengthString(4096);
  }
  norvane::Result<norvane::auditlogs::FluentBitParameters> params =
      norvane::auditlogs::ParseFluentBitParameters(secret);
  if (params.ok() && (params->Port < 0 || params->Port > 65535)) std::abort();
  return 0;
}
