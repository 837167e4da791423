// One HTTP connection's session, fed the input as everything the client sends, in front of the
// service's own router and handler. The store has no database (it answers "not ready"), so every
// request runs to its answer without touching the network. Small header and body limits let short
// inputs reach the 431 and 413 answers.
//
// Checks that the output is a whole number of well-formed responses, each framed by an exact
// Content-Length or as a complete chunked body (answers produced while they are sent), and that
// every JSON answer body is one object whose texts are valid UTF-8.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "fuzz_target.hpp"
#include "handler/api.hpp"
#include "platform/http/server.hpp"
#include "platform/json/reader.hpp"
#include "platform/text/utf8.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using quillery::http::Request;
using quillery::http::Response;

// The service's API as the application builds it, around a store that never connected. The
// store's io_context never runs: with no pool, its lock is never contended and nothing waits.
struct Service {
  Service()
      : store(std::make_shared<quillery::store::Store>(storeIo.get_executor(), "",
                                                       quillery::store::StoreOptions{})),
        api(store) {}

  asio::io_context storeIo;
  std::shared_ptr<quillery::store::Store> store;
  quillery::handler::Api api;
};

Service& service() {
  static Service s;
  return s;
}

void CheckJSONBody(std::string_view body) {
  std::string error, status, serviceName;
  const quillery::json::Field fields[] = {
      {"error", &error}, {"status", &status}, {"service", &serviceName}};
  FUZZ_CHECK(quillery::json::DecodeObject(body, fields).has_value());
  FUZZ_CHECK(quillery::text::IsValid(error));
  FUZZ_CHECK(body.empty() || body.back() == '\n' || body.back() == '}');
}

}  // namespace

QUILLERY_FUZZ_TARGET(session) {
  Service& s = service();
  quillery::http::ServerSettings settings;
  settings.headerLimit = 1024;
  settings.bodyLimit = 2048;
  const quillery::http::Server::Handler handler = [&s](int route, Request& req) {
    return s.api.dispatch(route, req);
  };
  const std::string output = quillery::http::serveBytes(s.api.router(), handler, input, settings);

  FUZZ_CHECK(output.empty() || output.starts_with("HTTP/1.1 "));
  // An answer to HEAD has a Content-Length but no body: without knowing which answers those are,
  // the answers cannot be told apart.
  if (input.find("HEAD") != std::string_view::npos) return;

  // The answers, one after the other, each complete; nothing else.
  std::string_view rest = output;
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed);  // nothing follows an answer that closes the connection
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 "));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_done());
    rest.remove_prefix(used);
    const auto& res = parser.get();
    if (res.result_int() == 100) continue;
    FUZZ_CHECK(res.count(bhttp::field::date) == 1);
    const unsigned status = res.result_int();
    if (status >= 200 && status != 204 && status != 304) {
      // One framing or the other, never both, never none.
      const bool chunked = parser.chunked();
      FUZZ_CHECK(res.count(bhttp::field::content_length) == (chunked ? 0u : 1u));
      FUZZ_CHECK(res.count(bhttp::field::transfer_encoding) == (chunked ? 1u : 0u));
    }
    if (res[bhttp::field::content_type] == "application/json" && !res.body().empty()) {
      CheckJSONBody(res.body());
    }
    closed = !res.keep_alive();
  }
}
