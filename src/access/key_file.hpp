#pragma once
// API keys and the file they come from. A key is never stored: the file holds its SHA-256, and a
// request's key is hashed and compared with each of them.
//
// One key per line, fields separated by blanks or tabs:
//
//   # label   SHA-256 of the key (64 hexadecimal digits)                        scope
//   assistant 26b40d4c469af1a2fe12dc60aa0407f59eca0283077600b5512eac26366d47a1 *
//   acme-app  5b68d71d6b1ca52eed97670b84046facd976c0f1b77a0980372e50899ec74c93 acme:*
//   home      16b77da82f1646a4b3490294c35e7584c4f94d5bbb23cbcf7963770f5369aeb5 alice bob
//
// The scope is `*` alone (every user) or one or more user ids, an id ending in `*` standing for
// every user id that starts with what comes before it. Lines that are blank or start with `#` are
// skipped. Labels name keys in the log: letters, digits and . _ - : @, unique within the file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/digest.hpp"
#include "model/user_scope.hpp"
#include "platform/error/error.hpp"

namespace quillery::access {

struct ApiKey {
  std::string label;
  Digest hash{};
  model::UserScope scope;
};

class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(std::vector<ApiKey> keys);

  // The key whose hash is the SHA-256 of `key`, or nullptr. The stored hashes are looked up by
  // the first 8 bytes of the presented key's hash, and the candidates compared whole in constant
  // time. The lookup's path depends only on that hash, which tells nothing of any stored key
  // (finding a text whose hash starts like a stored one's is as hard as for the key itself); the
  // cost no longer grows with the number of keys.
  const ApiKey* find(std::string_view key) const;

  size_t size() const { return keys_.size(); }
  const std::vector<ApiKey>& keys() const { return keys_; }

 private:
  std::vector<ApiKey> keys_;
  // (first 8 bytes of the hash, index in keys_), in ascending order.
  std::vector<std::pair<uint64_t, size_t>> byPrefix_;
};

// The keys of a file's text. The error names the first faulty line: "第 3 行: ...". It never
// quotes the second field, in case someone wrote a key there instead of its hash.
Result<KeySet> ParseKeyFile(std::string_view text);

// The keys of the file at `path`; the error starts with the path.
Result<KeySet> ReadKeyFile(const std::string& path);

// The file's line for `key` under `label` with these scope items, or why they cannot make one.
Result<std::string> KeyFileLine(std::string_view label, std::string_view key,
                                std::span<const std::string> scope);

}  // namespace quillery::access
