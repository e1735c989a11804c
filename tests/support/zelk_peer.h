// A simulated ZELK server for tests: a loopback HTTP/1.1 peer that records
// every request it receives (the sign-in callbacks) and answers 200, 204 or
// 500 - or accepts, reads the request and never answers, until the client
// gives up or the peer is destroyed.
//
// Also a minimal blocking client for JSON posts with a whole-exchange
// deadline (`PostJSON`), which the tests use as the callback sender.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace qor99::testing {

class SimulatedZelkServer {
 public:
  enum class Answer { k200, k204, k500, kHang };

  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  // Listens on 127.0.0.1 with a port the system picks.
  explicit SimulatedZelkServer(Answer answer = Answer::k200);
  // Closes every connection (hanging ones too) and joins its threads.
  ~SimulatedZelkServer();
  SimulatedZelkServer(const SimulatedZelkServer&) = delete;
  SimulatedZelkServer& operator=(const SimulatedZelkServer&) = delete;

  // "127.0.0.1:<port>", the `server_addr` a ZELK server would give.
  std::string address() const;
  void set_answer(Answer answer);

  // The requests received so far, in arrival order.
  std::vector<Request> requests() const;
  // Waits until `count` requests have arrived or `deadline` has passed.
  std::vector<Request> WaitForRequests(size_t count,
                                       std::chrono::seconds deadline = std::chrono::seconds(30));

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<Answer> answer_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// POSTs `body` with Content-Type application/json to an "http://host:port/path"
// URL and returns the reply's status. The whole exchange (connect, send, reply
// head) is limited to `limit`; fails with "timeout" after it.
Result<int> PostJSON(const std::string& url, std::string_view body,
                     std::chrono::milliseconds limit);

}  // namespace qor99::testing
