#pragma once
// Runs the built service binary for end-to-end tests and talks raw HTTP/1.1 to it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillery::testing {

// A TCP port that was free a moment ago on 127.0.0.1.
int FreePort();

// A blocking socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

class ServiceProcess {
 public:
  // Starts the binary with only these variables (plus PATH and a fresh PORT unless given).
  explicit ServiceProcess(std::map<std::string, std::string> env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // Everything the service wrote to standard error so far.
  std::string log() const;
  // Waits until the log contains `needle`; false on timeout.
  bool waitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the port accepts connections.
  bool waitListening(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void signal(int sig) const;
  // The exit status, or -1 when the process did not end in time (or died of a signal). A zero
  // timeout only looks.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int errFd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
  bool exited_ = false;
  int status_ = -1;
};

struct HttpReply {
  int status = 0;
  std::string statusLine;                                    // "HTTP/1.1 404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  bool closed = false;   // the server closed the connection without (a complete) answer
  bool chunked = false;  // the body came in chunks (it is given here decoded)

  // The value of the first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // Header names in wire order, lower-cased, without Date.
  std::vector<std::string> headerNames() const;
};

// A keep-alive connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends raw bytes as they are.
  void sendRaw(std::string_view bytes);
  // Reads one answer (Content-Length or chunked framing). `head` tells that no body follows (HEAD).
  HttpReply read(bool head = false);
  // Sends one request with Content-Length (when a body is given) and reads the answer.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {});
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
HttpReply Http(int port, std::string_view method, std::string_view target,
               std::string_view body = {});

}  // namespace quillery::testing
