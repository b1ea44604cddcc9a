#pragma once

#include "base/result.h"
#include "kube/kubeconfig.h"

namespace norvane::kube::internal {

// Checks the PEM material of a config before any connection is made: the CA bundle holds at
// least one certificate, the client certificate and key parse and belong together, and a
// CA is not combined with insecure-skip-tls-verify. Texts never contain the material.
Status CheckTLSMaterial(const RestConfig& config);

}  // namespace norvane::kube::internal
