// Opens N keep-alive connections to the service, sends one GET /api/v1/health on each, reads the
// answers and holds the connections open without traffic.
//
//   load_idle_conns --port P [--host 127.0.0.1] [--conns 10000] [--hold-max 600]
//
// Prints "held N failed M" once every connection has its answer, then holds them until standard
// input closes (or a line arrives, or SIGTERM, or --hold-max seconds), checks which of them the
// server closed meanwhile, prints "closed_by_server K" and exits. Exit status 0 when every
// connection was answered and none was closed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

// Reads one HTTP answer (headers, then Content-Length bytes of body). Returns its status or -1.
int readAnswer(int fd) {
  std::string buf;
  char chunk[4096];
  size_t headerEnd = std::string::npos;
  size_t need = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    buf.append(chunk, static_cast<size_t>(n));
    if (headerEnd == std::string::npos) {
      headerEnd = buf.find("\r\n\r\n");
      if (headerEnd == std::string::npos) continue;
      size_t length = 0;
      std::string lower = buf.substr(0, headerEnd);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      need = headerEnd + 4 + length;
    }
    if (buf.size() >= need) break;
  }
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  return std::atoi(buf.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  long conns = 10000;
  long holdMax = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--host") host = argv[i + 1];
    else if (a == "--port") port = std::atoi(argv[i + 1]);
    else if (a == "--conns") conns = std::atol(argv[i + 1]);
    else if (a == "--hold-max") holdMax = std::atol(argv[i + 1]);
    else {
      std::fprintf(stderr, "load_idle_conns: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || conns <= 0) {
    std::fprintf(stderr, "usage: load_idle_conns --port P [--host H] [--conns N] [--hold-max S]\n");
    return 2;
  }

  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    rlim_t want = static_cast<rlim_t>(conns) + 64;
    if (lim.rlim_cur < want) {
      lim.rlim_cur = std::min(want, lim.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < want) {
      std::fprintf(stderr, "load_idle_conns: descriptor limit %lu is below %lu (raise ulimit -n)\n",
                   static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(want));
      return 1;
    }
  }
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  ::signal(SIGPIPE, SIG_IGN);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "load_idle_conns: bad host %s\n", host.c_str());
    return 2;
  }

  const std::string request =
      "GET /api/v1/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(conns));
  long failed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < conns && !stopRequested; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      ++failed;
      continue;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()) ||
        readAnswer(fd) != 200) {
      ::close(fd);
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  const double openSecs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("held %zu failed %ld open_seconds %.2f\n", fds.size(), failed, openSecs);
  std::fflush(stdout);

  // Hold until told to stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(holdMax);
  while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
    pollfd in{0, POLLIN, 0};
    int r = ::poll(&in, 1, 200);
    if (r > 0) break;  // a line or end of input
  }

  // Which connections did the server close meanwhile? A closed one reads as end of stream.
  long closed = 0;
  std::vector<pollfd> polls;
  polls.reserve(fds.size());
  for (int fd : fds) polls.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
  if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0) {
    for (const pollfd& p : polls) {
      if (p.revents != 0) ++closed;
    }
  }
  for (int fd : fds) ::close(fd);
  std::printf("closed_by_server %ld\n", closed);
  std::fflush(stdout);
  return (failed == 0 && closed == 0) ? 0 : 1;
}
