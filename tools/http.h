// A tiny HTTP/1.0 server for `ozsync fleet --serve`: GET only, one request
// per connection, and bounded in every way a peer could use it: the size of
// a request, the number of connections at once, and the time a connection
// may take to send its request and read the answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ozcli {

struct HttpAnswer {
  int status = 200;
  std::string type = "text/plain; version=0.0.4; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  static constexpr size_t kMaxRequest = 4096;
  static constexpr size_t kMaxConnections = 16;

  // The handler is given the request's target ("/metrics?device=a").
  using Handler = std::function<HttpAnswer(const std::string &target)>;

  // A connection has `deadline` to send its request and read the answer.
  explicit HttpServer(std::chrono::milliseconds deadline = std::chrono::seconds(5))
      : deadline_(deadline) {}
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;
  ~HttpServer();

  // Listens on HOST:PORT (an IPv4 or IPv6 address, "[::1]:9100"); false,
  // with the reason in `why`.
  bool listen(const std::string &address, std::string *why);
  // The port it listens on (useful with port 0).
  int port() const;
  // Serves for at most `wait`: accepts, reads and answers whatever is
  // ready, and closes connections past their deadline.
  void serve(std::chrono::milliseconds wait, const Handler &handler);

 private:
  struct Connection {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string in, out;
    size_t sent = 0;
  };
  void drop(size_t i);
  void answer(Connection &c, const Handler &handler);
  std::chrono::milliseconds deadline_;
  int fd_ = -1;
  std::vector<Connection> conns_;
};

// The value of a query parameter's occurrences, decoded from %XX and '+';
// `path` gets the target's path.
std::vector<std::string> query_values(const std::string &target, const std::string &key,
                                      std::string *path);

}  // namespace ozcli
