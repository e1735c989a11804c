// A raw TCP connection to a service on the loopback address, for requests a
// library client would tidy up and for clients that misbehave on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor99::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`, from the loopback address `source` when one
  // is given (127.0.0.0/8 is all loopback). A read waits at most `timeout`.
  explicit RawConnection(int port, std::chrono::seconds timeout = std::chrono::seconds(60),
                         const std::string& source = {})
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // This end's port.
  int LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }

  // Whether something can be read now (data, or the end of the connection).
  bool Readable() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // One reply: its header and a body of its Content-Length.
  std::string ReadResponse() {
    std::string text;
    char buffer[4096];
    size_t wanted = std::string::npos;
    for (ssize_t n; text.size() < wanted && (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
      size_t end = text.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t at = text.find("Content-Length: ");
        wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(text.substr(at + 16)));
      }
    }
    return text;
  }

  // Everything until the server closes the connection (or a read times out).
  std::string ReadAll() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  // True when the server closes the connection (rather than a read timing out).
  bool ClosedByServer() {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace qor99::testing
