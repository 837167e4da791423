#include "model/keywords.hpp"

#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace quillery::model {
namespace {

// A reader for exactly one shape, a JSON array of strings and nulls. Any other JSON (or non-JSON)
// is refused as a whole, which is all a column value needs.
class KeywordReader {
 public:
  explicit KeywordReader(std::string_view s) : s_(s) {}

  Keywords read() {
    skipBlanks();
    if (rest().starts_with("null")) {
      pos_ += 4;
      return std::nullopt;  // whatever follows, the list is absent
    }
    if (!take('[')) return std::nullopt;
    std::vector<std::string> list;
    skipBlanks();
    if (!take(']')) {
      for (;;) {
        skipBlanks();
        if (rest().starts_with("null")) {
          pos_ += 4;
          list.emplace_back();
        } else {
          std::string item;
          if (!readString(item)) return std::nullopt;
          list.push_back(std::move(item));
        }
        skipBlanks();
        if (take(']')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    skipBlanks();
    if (pos_ != s_.size()) return std::nullopt;
    return list;
  }

 private:
  std::string_view rest() const { return s_.substr(pos_); }

  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // The value of four hex digits at s_[at], or -1.
  long hex4(std::size_t at) const {
    if (at > s_.size() || s_.size() - at < 4) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = s_[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  bool readString(std::string& out) {
    if (!take('"')) return false;
    std::size_t run = pos_;  // start of bytes copied as they are
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t len = text::MultiByteLength(s_, pos_);
        if (len != 0) {
          pos_ += len;
          continue;
        }
        out.append(s_.substr(run, pos_ - run));
        out.append("\xEF\xBF\xBD");
        run = ++pos_;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ + 1 >= s_.size()) return false;
      const char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          const long u = hex4(pos_);
          if (u < 0) return false;
          pos_ += 4;
          auto cp = static_cast<char32_t>(u);
          if (cp >= 0xD800 && cp <= 0xDBFF && rest().starts_with("\\u")) {
            const long lo = hex4(pos_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              pos_ += 6;
            }
          }
          // A surrogate left unpaired becomes U+FFFD; the escape after it is read on its own.
          text::AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
      run = pos_;
    }
    return false;  // the text ended inside the string
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string KeywordsJSON(const Keywords& keywords) {
  if (!keywords || keywords->empty()) return "[]";
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < keywords->size(); ++i) {
    if (i != 0) out.push_back(',');
    json::AppendString(out, (*keywords)[i]);
  }
  out.push_back(']');
  return out;
}

std::string KeywordsJSON(const MemoryEntry& m) {
  return KeywordsJSON(m.Keywords);
}

Keywords ParseKeywords(std::string_view raw) {
  if (raw.empty() || raw == "[]") return std::nullopt;
  return KeywordReader(raw).read();
}

}  // namespace quillery::model
