// Plain TCP connections to a server on 127.0.0.1, for requests that an HTTP
// client library would not send (no Host, a head in pieces, silence).
#ifndef KVX_WEB_TESTS_LOOPBACK_SOCKET_H_
#define KVX_WEB_TESTS_LOOPBACK_SOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kvx::web::testing {

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
inline int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What arrives on `fd` until the server closes it or `wait` has passed;
// *closed says which.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string out;
  if (closed != nullptr) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// One request on a connection of its own; the answer as it came.
inline std::string Exchange(int port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return std::string();
  std::string answer;
  if (SendText(fd, request)) answer = ReadUntilClosed(fd, std::chrono::seconds(10));
  ::close(fd);
  return answer;
}

}  // namespace kvx::web::testing

#endif  // KVX_WEB_TESTS_LOOPBACK_SOCKET_H_
