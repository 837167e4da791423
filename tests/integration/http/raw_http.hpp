#pragma once
// A blocking HTTP/1.1 client over a plain socket, for checking a server's answers byte by byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillery::http::testing {

struct RawResponse {
  std::string statusLine;                                    // "HTTP/1.1 404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  // Every header but Date, which changes every second.
  std::vector<std::pair<std::string, std::string>> headersButDate() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : headers) {
      if (h.first != "Date") out.push_back(h);
    }
    return out;
  }
};

// Parses one answer from the front of `bytes`, removing it. nullopt while it is incomplete.
// `head`: the answer to a HEAD request, which has no body whatever its Content-Length says.
inline std::optional<RawResponse> takeResponse(std::string& bytes, bool head = false) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  RawResponse r;
  std::string_view head_part(bytes.data(), end);
  size_t eol = head_part.find("\r\n");
  r.statusLine = std::string(head_part.substr(0, eol));
  size_t contentLength = 0;
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head_part.find("\r\n", start);
    std::string_view line =
        head_part.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad header line");
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Content-Length") contentLength = std::stoul(value);
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  if (head || r.statusLine.starts_with("HTTP/1.1 1")) contentLength = 0;
  if (bytes.size() < end + 4 + contentLength) return std::nullopt;
  r.body = bytes.substr(end + 4, contentLength);
  bytes.erase(0, end + 4 + contentLength);
  return r;
}

class RawClient {
 public:
  // `receiveBuffer`, when not 0, fixes the socket's receive buffer (the kernel would otherwise grow
  // it to many megabytes for a client that does not read).
  explicit RawClient(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A safety net so that a server that never answers fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one whole answer; throws when the connection ends or stalls first.
  RawResponse read(bool head = false) {
    for (;;) {
      if (auto r = takeResponse(pending_, head)) return *r;
      if (!fill()) throw std::runtime_error("connection ended inside an answer: " + pending_);
    }
  }

  // At least `n` bytes (fewer only when the connection ends first), what was buffered included.
  std::string readAtLeast(size_t n) {
    while (pending_.size() < n && fill()) {
    }
    return std::exchange(pending_, {});
  }

  // Everything until the server closes (what was already buffered included).
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

  // True when the server closed the connection with nothing more sent.
  bool closedByServer() { return readToEnd().empty() && !timedOut_; }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timedOut_ = false;
  std::string pending_;
};

}  // namespace quillery::http::testing
