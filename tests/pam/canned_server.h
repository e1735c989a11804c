// A loopback HTTP/1.1 server for the module's client tests: it records every
// request (head and body) and answers each with the same canned reply bytes,
// or, with an empty reply, reads the request and never answers (until it is
// destroyed); with `at_once`, it sends the reply as soon as a client connects,
// before reading anything. One connection at a time; each is closed after its
// reply.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor99::pam::testing {

class CannedServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  explicit CannedServer(std::string reply, bool at_once = false);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int Port() const { return port_; }
  std::vector<Request> Requests() const;

  // "HTTP/1.1 <status> X" with Content-Length and the body.
  static std::string Reply(int status, const std::string& body,
                           const std::string& extra_headers = "");

 private:
  void serve();

  std::string reply_;
  bool at_once_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace qor99::pam::testing
