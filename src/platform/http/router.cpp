#include "platform/http/router.hpp"

#include <cstddef>
#include <optional>

#include "platform/http/form.hpp"

namespace quillery::http {

namespace {

// The parts of an absolute path between its slashes: "/a/b/" gives "a", "b", "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// For an absolute-form target ("http://host:80/p?q"), the part from the path on ("/p?q", or "?q"
// or "" when the URL has no path). nullopt when the target is not in absolute form.
std::optional<std::string_view> afterAuthority(std::string_view target) {
  size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  if (i == 0 || target.substr(i, 3) != "://") return std::nullopt;
  size_t end = target.find_first_of("/?", i + 3);
  return end == std::string_view::npos ? std::string_view{} : target.substr(end);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t start = path.front() == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty() || path.back() == '/') out.push_back('/');
  return out;
}

int Router::add(std::string_view pattern) {
  Pattern p;
  p.subtree = !pattern.empty() && pattern.back() == '/';
  std::string_view body = pattern;
  if (p.subtree) body.remove_suffix(1);
  if (!body.empty()) {
    for (std::string_view seg : splitSegments(body)) p.segments.emplace_back(seg);
  }
  patterns_.push_back(std::move(p));
  return static_cast<int>(patterns_.size()) - 1;
}

Router::Match Router::match(std::string_view method, std::string_view target) const {
  Match m;
  if (target == "*") {
    m.kind = Match::Kind::Asterisk;
    return m;
  }

  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    if (auto tail = afterAuthority(target)) {
      rest = *tail;
    } else if (method == "CONNECT") {
      rest = {};  // authority form: no path, so no pattern can match
    } else {
      m.kind = Match::Kind::BadRequest;
      return m;
    }
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);

  // Every '%' must start a two-digit hexadecimal escape; '+' is an ordinary character in a path.
  std::optional<std::string> decoded = PercentDecode(path, false);
  if (!decoded) {
    m.kind = Match::Kind::BadRequest;
    return m;
  }

  if (method != "CONNECT") {
    std::string cleaned = cleanPath(path);
    if (cleaned != path) {
      m.kind = Match::Kind::Redirect;
      m.location = std::move(cleaned);
      if (!query.empty()) {
        m.location.push_back('?');
        m.location.append(query);
      }
      return m;
    }
  }

  if (path.empty() || path.front() != '/') return m;  // NotFound

  // Segments are compared decoded, each on its own, so "%2F" never acts as a separator.
  std::vector<std::string> segments;
  for (std::string_view seg : splitSegments(path)) segments.push_back(*PercentDecode(seg, false));

  int best = -1;
  size_t bestLength = 0;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    if (p.subtree ? segments.size() <= p.segments.size() : segments.size() != p.segments.size()) {
      continue;
    }
    bool equal = true;
    for (size_t k = 0; k < p.segments.size() && equal; ++k) equal = segments[k] == p.segments[k];
    if (!equal) continue;
    if (!p.subtree) {
      best = static_cast<int>(i);
      break;  // an exact match beats every subtree
    }
    if (best < 0 || p.segments.size() > bestLength) {
      best = static_cast<int>(i);
      bestLength = p.segments.size();
    }
  }
  if (best < 0) return m;

  m.kind = Match::Kind::Route;
  m.route = best;
  m.path = std::move(*decoded);
  return m;
}

}  // namespace quillery::http
