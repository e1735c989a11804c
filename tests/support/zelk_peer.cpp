#include "support/zelk_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qor99::testing {

namespace {

constexpr size_t kMaxRequestBytes = 1 << 16;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a header in a request head, or "".
std::string Header(const std::string& head, const std::string& name) {
  const std::string lower = Lower(head);
  const std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

SimulatedZelkServer::SimulatedZelkServer(Answer answer) : answer_(answer) {
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

SimulatedZelkServer::~SimulatedZelkServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string SimulatedZelkServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void SimulatedZelkServer::set_answer(Answer answer) { answer_ = answer; }

std::vector<SimulatedZelkServer::Request> SimulatedZelkServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<SimulatedZelkServer::Request> SimulatedZelkServer::WaitForRequests(
    size_t count, std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
  return requests_;
}

void SimulatedZelkServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SimulatedZelkServer::Serve(int fd) {
  std::string data;
  size_t body_start = std::string::npos;
  size_t wanted = 0;
  char buffer[4096];
  bool complete = false;
  while (!complete && data.size() < kMaxRequestBytes) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (body_start == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      const std::string length = Header(data.substr(0, end + 2), "Content-Length");
      wanted = length.empty() ? 0 : std::stoul(length);
    }
    complete = data.size() >= body_start + wanted;
  }
  if (complete) {
    Request request;
    const std::string head = data.substr(0, body_start);
    size_t first_blank = head.find(' ');
    size_t second_blank = head.find(' ', first_blank + 1);
    request.method = head.substr(0, first_blank);
    request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);
    request.content_type = Header(head, "Content-Type");
    request.body = data.substr(body_start, wanted);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    switch (answer_.load()) {
      case Answer::k200:
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        break;
      case Answer::k204:
        WriteAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        break;
      case Answer::k500:
        WriteAll(fd,
                 "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                 "Connection: close\r\n\r\n");
        break;
      case Answer::kHang: {
        // Keep the connection open without a word until the client leaves
        // or the peer is destroyed.
        for (;;) {
          pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
          if (fds[1].revents != 0) break;
          if (fds[0].revents != 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
        }
        break;
      }
    }
  }
  ::close(fd);
}

Result<int> PostJSON(const std::string& url, std::string_view body,
                     std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  if (!url.starts_with("http://")) return Fail("unsupported URL");
  const size_t slash = url.find('/', 7);
  const std::string authority = url.substr(7, slash - 7);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Fail("not an IPv4 address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return std::unexpected(Error::FromErrno(errno));
  }
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: " + authority +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  request.append(body);
  std::string_view pending = request;
  while (!pending.empty()) {
    pollfd out{fd, POLLOUT, 0};
    if (::poll(&out, 1, left_ms()) <= 0) return Fail("timeout");
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return std::unexpected(Error::FromErrno(errno));
    if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buffer[1024];
  while (reply.find("\r\n") == std::string::npos) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, left_ms()) <= 0) return Fail("timeout");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return Fail("connection closed");
    if (n < 0 && errno != EAGAIN) return std::unexpected(Error::FromErrno(errno));
    if (n > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK"
  const size_t blank = reply.find(' ');
  if (blank == std::string::npos || reply.size() < blank + 4) return Fail("malformed reply");
  return std::stoi(reply.substr(blank + 1, 3));
}

}  // namespace qor99::testing
