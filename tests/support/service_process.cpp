#include "support/service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quillery::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env) {
  if (!env.contains("PORT")) env["PORT"] = std::to_string(FreePort());
  port_ = std::atoi(env["PORT"].c_str());
  if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
  if (const char* tz = std::getenv("TZ")) env.emplace("TZ", tz);
  for (const char* san : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(san)) env.emplace(san, v);
  }
  std::vector<std::string> storage;
  for (auto& [k, v] : env) storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(QUILLERY_BINARY), nullptr};
    ::execve(QUILLERY_BINARY, argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  errFd_ = pipeFds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
}

ServiceProcess::~ServiceProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

std::string ServiceProcess::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool ServiceProcess::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::waitListening(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ServiceProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

int ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so a zero timeout asks whether the process has already ended.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HttpReply::header(std::string_view name) const {
  std::string want = lower(name);
  for (auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

std::vector<std::string> HttpReply::headerNames() const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers) {
    if (lower(k) != "date") out.push_back(lower(k));
  }
  return out;
}

HttpClient::HttpClient(int port) : fd_(ConnectLoopback(port)) {}

HttpClient::~HttpClient() {
  close();
}

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

HttpReply HttpClient::read(bool head) {
  HttpReply reply;
  auto fill = [&]() -> bool {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      reply.closed = true;
      return reply;
    }
  }
  std::string headText = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  size_t lineEnd = headText.find("\r\n");
  std::string statusLine = headText.substr(0, lineEnd);
  reply.statusLine = statusLine;
  reply.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(pos, e - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  if (!head && reply.header("Transfer-Encoding") == "chunked") {
    reply.chunked = true;
    // Chunks, each "size\r\ndata\r\n", until the last one "0\r\n\r\n".
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          reply.closed = true;
          return reply;
        }
      }
      const size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      const size_t need = eol + 2 + size + 2;
      while (buffer_.size() < need) {
        if (!fill()) {
          reply.closed = true;
          return reply;
        }
      }
      reply.body.append(buffer_, eol + 2, size);
      buffer_.erase(0, need);
      if (size == 0) return reply;
    }
  }
  size_t length =
      head ? 0 : static_cast<size_t>(std::atoll(reply.header("Content-Length").c_str()));
  while (buffer_.size() < length) {
    if (!fill()) {
      reply.closed = true;
      break;
    }
  }
  reply.body = buffer_.substr(0, std::min(length, buffer_.size()));
  buffer_.erase(0, reply.body.size());
  return reply;
}

HttpReply HttpClient::request(std::string_view method, std::string_view target,
                              std::string_view body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  std::string raw;
  raw.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (auto& [k, v] : headers) raw.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty() || method == "POST" || method == "PUT") {
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  raw.append("\r\n").append(body);
  sendRaw(raw);
  return read(method == "HEAD");
}

HttpReply Http(int port, std::string_view method, std::string_view target, std::string_view body) {
  HttpClient c(port);
  return c.request(method, target, body);
}

}  // namespace quillery::testing
