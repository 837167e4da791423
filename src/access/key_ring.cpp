/*
 * Parses the keys file before touching the set in force, so a faulty file changes nothing.
 */
#include "access/key_ring.hpp"

namespace quillery::access {

Result<std::shared_ptr<KeyRing>> KeyRing::Open(std::string path) {
  auto keys = ReadKeyFile(path);
  if (!keys) return std::unexpected(keys.error());
  return std::shared_ptr<KeyRing>(
      new KeyRing(std::move(path), std::make_shared<const KeySet>(std::move(*keys))));
}

Status KeyRing::reload() {
  auto keys = ReadKeyFile(path_);
  if (!keys) return std::unexpected(keys.error());
  // Replaces the pointer, not the set: whoever took the old one keeps it alive.
  keys_ = std::make_shared<const KeySet>(std::move(*keys));
  return {};
}

}  // namespace quillery::access
