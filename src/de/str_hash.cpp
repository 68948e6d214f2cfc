/*
 * Keeps the verified key in static storage; publishing its address turns hash caching on.
 */
#include "de/str_hash.hpp"

namespace tarvix::de {
namespace {
SipHashKey verified_key{};
}  // namespace

const SipHashKey* object_key_hash_key = nullptr;

void prepare_object_key_hash() {
  if (object_key_hash_key != nullptr) return;
  if (const std::optional<SipHashKey> key = verified_str_hash_key()) {
    verified_key = *key;
    // Set after the copy, because non-null tells `cache_str_hash` the key is ready.
    object_key_hash_key = &verified_key;
  }
}

}  // namespace tarvix::de
