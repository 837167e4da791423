/*
 * Reads key files into a KeySet, looks up keys in it and writes new lines for such files.
 * ReadKeyFile loads the text and hands it to ParseKeyFile, which gives each line that is neither
 * blank nor a comment to parseLine and checks labels and hashes for duplicates. The first fault
 * ends the reading, so a caller gets a complete set or an error. KeyFileLine runs its own output
 * through parseLine, which keeps writer and reader in agreement.
 */
#include "access/key_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace quillery::access {

namespace {

// The key files of a deployment hold a few keys; a file this large is not one.
constexpr size_t kMaxFileBytes = 1 << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._-:@").find(c) != std::string_view::npos;
}

// Runs of blanks count as one separator and produce no empty fields; the views point into line.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The fault of one line, or "" when it is a key's line that `key` now holds.
std::string parseLine(std::string_view line, ApiKey& key) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from looking negative and being taken for
  // control characters.
  if (std::any_of(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
      })) {
    return "含有控制字符";
  }
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.size() < 3) return "应为三列或更多：标签、密钥的 SHA-256、范围";

  std::string_view label = fields[0];
  if (label.size() > 64 || !std::all_of(label.begin(), label.end(), isLabelChar)) {
    return "标签只能由 1 到 64 个字母、数字和 . _ - : @ 组成";
  }
  auto hash = ParseHex(fields[1]);
  if (!hash) return "第二列应为密钥的 SHA-256（64 位十六进制数），而不是密钥本身或其他内容";

  model::UserScope scope;
  for (size_t i = 2; i < fields.size(); ++i) {
    std::string_view item = fields[i];
    if (item == "*") {
      // Exactly three fields means that * is the whole scope, so "* bob" and "bob *" are both
      // refused.
      if (fields.size() != 3) return "范围 * 表示所有用户，不能与其他用户同列";
      scope.everyone = true;
      continue;
    }
    size_t star = item.find('*');
    if (star == std::string_view::npos) {
      scope.users.emplace_back(item);
    } else if (star == item.size() - 1) {
      // "team-*" stores the prefix "team-". A lone * was handled above, so no prefix here is
      // empty, and "**" fails because its first star is not the last character.
      scope.prefixes.emplace_back(item.substr(0, star));
    } else {
      return "范围中的 * 只能出现在末尾，表示以其前面的文字开头的所有用户";
    }
  }
  // The key is filled in only after every check has passed, so a faulty line leaves it unchanged.
  key.label = std::string(label);
  key.hash = *hash;
  key.scope = std::move(scope);
  return "";
}

}  // namespace

namespace {

// Packs the first eight bytes, most significant first, into an integer that serves as a cheap
// search key.
uint64_t prefixOf(const Digest& d) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof v; ++i) v = v << 8 | d[i];
  return v;
}

}  // namespace

// Sorts pairs of hash prefix and index into keys_, the order that the binary search in find
// depends on; keys_ must not be changed afterwards without rebuilding them.
KeySet::KeySet(std::vector<ApiKey> keys) : keys_(std::move(keys)) {
  byPrefix_.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i) byPrefix_.emplace_back(prefixOf(keys_[i].hash), i);
  std::sort(byPrefix_.begin(), byPrefix_.end());
}

// The result points into this set's own keys, so it must not outlive the set; nullptr means that
// no key matches.
const ApiKey* KeySet::find(std::string_view key) const {
  const Digest hash = Sha256(key);
  const uint64_t prefix = prefixOf(hash);
  // Index 0 is the smallest second member, so the search lands on the first entry with this
  // prefix.
  auto it =
      std::lower_bound(byPrefix_.begin(), byPrefix_.end(), std::pair<uint64_t, size_t>(prefix, 0));
  // Different hashes may share their first eight bytes, so each candidate is compared in full.
  for (; it != byPrefix_.end() && it->first == prefix; ++it) {
    if (SameDigest(keys_[it->second].hash, hash)) return &keys_[it->second];
  }
  return nullptr;
}

Result<KeySet> ParseKeyFile(std::string_view text) {
  std::vector<ApiKey> keys;
  std::map<std::string, size_t, std::less<>> labelLines;
  std::vector<size_t> keyLines;
  size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so messages give the line's position in
    // the file.
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;

    auto fail = [&](std::string_view why) {
      return std::unexpected(
          Error(ErrorKind::InvalidInput, fmt::format("第 {} 行: {}", number, why)));
    };
    ApiKey key;
    if (std::string why = parseLine(line, key); !why.empty()) return fail(why);
    if (auto it = labelLines.find(key.label); it != labelLines.end()) {
      return fail(fmt::format("标签 {} 与第 {} 行重复", key.label, it->second));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (SameDigest(keys[i].hash, key.hash)) {
        return fail(fmt::format("与第 {} 行是同一个密钥", keyLines[i]));
      }
    }
    // The label is copied before the key is moved from below; keyLines grows together with keys,
    // so one index serves both.
    labelLines.emplace(key.label, number);
    keyLines.push_back(number);
    keys.push_back(std::move(key));
  }
  return KeySet(std::move(keys));
}

Result<KeySet> ReadKeyFile(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(ErrorKind::InvalidInput, fmt::format("{}: {}", path, why)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each read, so the text exceeds the limit by less than one buffer before it is
    // refused; exactly 1 MiB passes.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return fail("文件过大（超过 1 MiB）");
    }
  }
  ::close(fd);
  auto keys = ParseKeyFile(text);
  // Puts the path in front of the line number that the parser's message already carries.
  if (!keys) return fail(keys.error().message());
  return keys;
}

Result<std::string> KeyFileLine(std::string_view label, std::string_view key,
                                std::span<const std::string> scope) {
  std::string line = fmt::format("{} {}", label, ToHex(Sha256(key)));
  for (const std::string& item : scope) {
    line.push_back(' ');
    line += item;
  }
  // Checked before the line is parsed, because an empty label would let the hash slide into the
  // label's column and yield a misleading message.
  if (label.empty() || label.size() > 64 || !std::all_of(label.begin(), label.end(), isLabelChar)) {
    return Fail(ErrorKind::InvalidInput, "标签只能由 1 到 64 个字母、数字和 . _ - : @ 组成");
  }
  // A blank inside an item would read back as two users, and an empty item would vanish, without
  // parseLine noticing either.
  if (scope.empty() || std::any_of(scope.begin(), scope.end(), [](const std::string& s) {
        return s.empty() || std::any_of(s.begin(), s.end(), isBlank);
      })) {
    return Fail(ErrorKind::InvalidInput, "范围应为 * 或一个或多个用户（可用 前缀* 表示一组用户）");
  }
  // The line must read back as written: the file's own parser judges the rest.
  ApiKey parsed;
  // Catches what remains, such as a star in the middle, * beside other users, or a line break that
  // would split the entry in two.
  if (std::string why = parseLine(line, parsed); !why.empty()) {
    return Fail(ErrorKind::InvalidInput, why);
  }
  return line;
}

}  // namespace quillery::access
