/*
 * Opens the connections in the constructor, then lets one thread feed the slow ones byte by byte
 * until the destructor stops it. Failed connects are skipped, so connected() can be lower than the
 * number asked for.
 */
#include "test/support/tcp_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ostrel::testing {
namespace {

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ClosedOf(const std::vector<int>& fds) {
  int closed = 0;
  for (const int fd : fds) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero means an orderly close, and an errno other than "would block" a reset. Peeking leaves
    // any waiting byte in place, so repeated counts agree.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

}  // namespace

TcpFlood::TcpFlood(int port, int idle, int slow, std::chrono::milliseconds drip) {
  for (int i = 0; i < idle; ++i) {
    if (const int fd = ConnectTo(port); fd >= 0) idle_.push_back(fd);
  }
  for (int i = 0; i < slow; ++i) {
    if (const int fd = ConnectTo(port); fd >= 0) slow_.push_back(fd);
  }
  // Each slow connection has begun its request by the time the flood stands.
  SendHeadByte(0);
  // Started last: slow_ no longer changes once the thread reads it, so it needs no lock.
  dripper_ = std::thread([this, drip] { Drip(drip); });
}

TcpFlood::~TcpFlood() {
  stop_ = true;
  // Joining before the closes keeps the thread from sending on a descriptor number already reused
  // elsewhere. It can take one drip interval, since stop_ is checked between sleeps.
  dripper_.join();
  for (const int fd : idle_) ::close(fd);
  for (const int fd : slow_) ::close(fd);
}

void TcpFlood::SendHeadByte(size_t at) {
  // A header that grows by one byte a tick and never ends.
  constexpr std::string_view kHead = "GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";
  const char byte = at < kHead.size() ? kHead[at] : 'a';
  for (const int fd : slow_) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void TcpFlood::Drip(std::chrono::milliseconds every) {
  for (size_t at = 1; !stop_; ++at) {
    std::this_thread::sleep_for(every);
    SendHeadByte(at);
  }
}

int TcpFlood::IdleClosedByServer() const { return ClosedOf(idle_); }

int TcpFlood::SlowClosedByServer() const { return ClosedOf(slow_); }

}  // namespace ostrel::testing
