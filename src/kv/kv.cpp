/*
 * Defines the one shared error object that stands for a missing key.
 */
#include "kv/kv.h"

namespace norvane::kv {

const Error ErrKeyNotFound = Error::Sentinel("key not found");

}  // namespace norvane::kv
