// The listen address: parsing it, opening the listener (dual-stack where the machine has IPv6).

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <expected>
#include <string>

#include "platform/http/server.hpp"
#include "platform/http/server_state.hpp"

namespace quillery::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A listen address split in two but not yet resolved: the host may be a name or a literal, with
// the brackets of an IPv6 one already removed.
struct ParsedAddress {
  std::string host;  // empty: every local address
  unsigned short port = 0;
};

std::expected<ParsedAddress, std::string> parseAddress(std::string_view address) {
  // The last colon marks the port, so "[::1]:8091" splits into "[::1]" and "8091".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("缺少端口");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    // An IPv6 literal needs its brackets: "::1:80" leaves the host "::1", whose colons are refused
    // here.
    return std::unexpected("主机部分无效");
  }
  unsigned value = 0;
  bool ok = !port.empty();
  for (char c : port) {
    // Checking the range after each digit stops long input before `value` can overflow: "65536"
    // passes at 6553 and fails on the last digit.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected("端口必须是 0 到 65535 的十进制数");
  return ParsedAddress{std::string(host), static_cast<unsigned short>(value)};
}

// `step` names the stage reached, for the caller's message; a failed option is reported under
// "socket". A failure leaves the acceptor closed, so the same object can be opened again with
// another protocol.
error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                        std::string& step) {
  error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // Without it a restart must wait for the old connections' TIME_WAIT to pass.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Has to come before bind: the system does not let a bound socket change this option.
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // A separate code, so that closing does not overwrite the error being returned.
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

Status Server::listen(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("监听地址 \"{}\" 失败: {}", address, why));
  };
  if (state_->acceptor && state_->acceptor->is_open()) return fail("已在监听");
  auto parsed = parseAddress(address);
  if (!parsed) return fail(parsed.error());

  tcp::acceptor acceptor(state_->io);
  std::string step;
  error_code ec;
  if (parsed->host.empty()) {
    ec = openAcceptor(acceptor, {tcp::v6(), parsed->port}, true, step);
    // IPv6 missing from this machine (not built in, or switched off): every IPv4 address instead.
    using boost::system::errc::errc_t;
    // Only errors that point to missing IPv6 lead to the second attempt; a port already in use,
    // for instance, is reported as it is.
    if (ec == errc_t::address_family_not_supported || ec == errc_t::address_not_available ||
        ec == errc_t::invalid_argument || ec == errc_t::operation_not_supported) {
      ec = openAcceptor(acceptor, {tcp::v4(), parsed->port}, false, step);
    }
  } else {
    // Parsing doubles as the test for a literal: failure here only means that the host is looked
    // up as a name, which blocks the calling thread.
    asio::ip::address ip = asio::ip::make_address(parsed->host, ec);
    if (ec) {
      tcp::resolver resolver(state_->io);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec) return fail(fmt::format("lookup {}: {}", parsed->host, ec.message()));
      if (results.empty()) return fail(fmt::format("lookup {}: 没有地址", parsed->host));
      ip = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          ip = entry.endpoint().address();
          break;
        }
      }
    }
    ec = openAcceptor(acceptor, {ip, parsed->port}, false, step);
  }
  if (ec) return fail(fmt::format("{}: {}", step, ec.message()));
  // The state receives the acceptor only once it is listening, so a failed call leaves nothing
  // behind and listen() can be tried again.
  state_->acceptor.emplace(std::move(acceptor));
  return {};
}

unsigned short Server::port() const {
  if (!state_->acceptor || !state_->acceptor->is_open()) return 0;
  error_code ec;
  // Asked of the socket, not remembered from the address, so that listening on port 0 reports the
  // port the system chose.
  auto endpoint = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace quillery::http
