/*
 * Runs a TCP server on one thread and a loopback port. The constructor binds, listens and makes
 * the stop pipe before it starts the thread, so clients can connect as soon as it returns. The
 * thread takes one connection at a time, stores the request under the mutex and sends the fixed
 * reply. Each wait for input also polls the stop pipe; the destructor's byte there is never read,
 * so it ends later waits too, and the descriptors are closed only after the join.
 */
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qor99::pam::testing {
namespace {

// Waits until `fd` can be read or the stop pipe is written; false on stop.
bool waitReadable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  // Stop wins when both are ready. A hang-up on `fd` also gives true, and the read that follows
  // reports it.
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

CannedServer::CannedServer(std::string reply, bool at_once)
    : reply_(std::move(reply)), at_once_(at_once) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe(stop_pipe_) != 0) std::abort();
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<CannedServer::Request> CannedServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Each line of `extra_headers` must bring its own "\r\n", because Content-Length follows it
// directly.
std::string CannedServer::Reply(int status, const std::string& body,
                                const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void CannedServer::serve() {
  while (waitReadable(listen_fd_, stop_pipe_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    size_t head_end = std::string::npos;
    size_t wanted = 0;
    char buffer[4096];
    bool open = true;
    // With a head of 100 bytes and a Content-Length of 20, head_end is 100 and reading goes on
    // until 124 bytes are there.
    while (!at_once_ && open &&
           (head_end == std::string::npos || data.size() < head_end + 4 + wanted)) {
      if (!waitReadable(fd, stop_pipe_[0])) open = false;
      ssize_t n = open ? ::read(fd, buffer, sizeof buffer) : 0;
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        size_t length = data.find("Content-Length: ");
        // A match after the head belongs to the body and does not count; 16 is the length of
        // "Content-Length: ".
        if (head_end != std::string::npos && length != std::string::npos && length < head_end) {
          wanted = std::strtoul(data.c_str() + length + 16, nullptr, 10);
        }
      }
    }
    // Stored before the reply goes out, so a client that has its answer finds its request in
    // Requests().
    if (head_end != std::string::npos) {
      std::lock_guard lock(mutex_);
      requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
    }
    if (reply_.empty()) {
      // Never answer: hold the connection until the client gives up or we stop.
      char ignored[256];
      while (waitReadable(fd, stop_pipe_[0]) && ::read(fd, ignored, sizeof ignored) > 0) {
      }
    } else {
      for (size_t sent = 0; sent < reply_.size();) {
        // MSG_NOSIGNAL turns a client that has already closed into an error return; SIGPIPE would
        // end the test process.
        ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    if (!open) return;
  }
}

}  // namespace qor99::pam::testing
