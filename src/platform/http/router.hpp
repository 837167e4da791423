#pragma once
// Request routing by path: exact patterns ("/a/b") and subtree patterns ("/a/"), with the router's
// own verdicts for targets no route should see (unclean paths, "*", malformed escapes, no match).
//
// Pure code: the server asks match() once per request and writes the router's own answers itself.

#include <string>
#include <string_view>
#include <vector>

namespace quillery::http {

class Router {
 public:
  // Registers an exact pattern, or a subtree pattern when it ends in '/'. A pattern starts with '/'
  // and is compared literally (no escapes). Returns the route's number: 0, 1, 2... in registration
  // order. Registering a pattern twice is harmless: the first registration answers.
  int add(std::string_view pattern);

  struct Match {
    enum class Kind { Route, Redirect, NotFound, Asterisk, BadRequest };
    Kind kind = Kind::NotFound;
    int route = -1;        // for Route
    std::string location;  // for Redirect: cleaned path, plus "?" and the query when there is one
    std::string path;      // for Route: the decoded path ("%2F" becomes '/')
  };

  // `method` only decides whether the path is cleaned (CONNECT's is not); `target` is the request
  // target as sent: "*", origin form ("/p?q") or absolute form ("http://host/p?q").
  Match match(std::string_view method, std::string_view target) const;

 private:
  struct Pattern {
    std::vector<std::string> segments;  // the parts between slashes, after the leading one
    bool subtree = false;               // for a subtree, the trailing empty segment is left out
  };
  std::vector<Pattern> patterns_;
};

// The path with runs of slashes made one, "." segments dropped, ".." segments removing the segment
// before them (never climbing above the root), the trailing slash kept; "" gives "/". Works on the
// path as sent, escapes untouched.
std::string cleanPath(std::string_view path);

}  // namespace quillery::http
