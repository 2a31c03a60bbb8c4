/*
 * Forwards bytes between MQTT clients and a broker on loopback, from one thread that owns all the
 * connection pairs. Start binds the listener and launches that thread. Each pass of its poll loop
 * carries out a pending reset, moves client bytes upstream untouched, cuts the broker's bytes into
 * whole packets so that PUBACKs can be dropped, and accepts at most one new client. Other threads
 * reach the loop only through atomics and through a pipe whose one byte ends it.
 */
#include "test/support/mqtt_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::testing {
namespace {

constexpr int kPubackType = 4;
constexpr uint8_t kDisconnectHeader = 0xe0;  // type 14, no flags

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE, which would by default end the whole test process.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The length of the first whole MQTT packet in buf, or 0 while it is incomplete.
size_t WholePacket(const std::string& buf) {
  size_t remaining = 0;
  // The remaining length takes up to four bytes after the type byte, seven bits each, lowest group
  // first; a set top bit says another follows. For 0x80 0x01 the loop ends at i = 2 with 1 << 7 =
  // 128, so the packet has 2 + 1 + 128 = 131 bytes.
  for (size_t i = 1, shift = 0; i < buf.size() && i <= 4; ++i, shift += 7) {
    const auto byte = static_cast<uint8_t>(buf[i]);
    remaining |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      const size_t total = i + 1 + remaining;
      return buf.size() >= total ? total : 0;
    }
  }
  return 0;
}

// The descriptors are plain ints without a destructor: a live Pair must end in Close, and a
// moved-from one still holds the same numbers and must not be closed.
struct Pair {
  int client = -1;
  int upstream = -1;
  std::string from_broker;  // bytes of a packet not yet whole
};

void Close(Pair& p, bool reset) {
  if (reset) {
    // Linger switched on with a timeout of zero makes close drop unsent data and send RST instead
    // of an orderly FIN.
    const linger abort{1, 0};
    ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(p.client);
  ::close(p.upstream);
}

}  // namespace

MqttProxy::MqttProxy(int upstream_port) : upstream_port_(upstream_port) {}

MqttProxy::~MqttProxy() {
  if (thread_.joinable()) {
    // The byte makes the pipe readable, so poll returns and Run leaves its loop. The join comes
    // before the closes below, as the thread still uses those descriptors.
    const char stop = 's';
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string MqttProxy::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

bool MqttProxy::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::pipe(wake_) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MqttProxy::Run() {
  std::vector<Pair> pairs;
  for (;;) {
    // exchange reads and clears the request in one step, so a ResetClients call that arrives
    // during this pass is kept for the next.
    if (reset_clients_.exchange(false)) {
      for (auto& p : pairs) Close(p, true);
      pairs.clear();
    }
    // Slots 0 and 1 are the pipe and the listener; pair i has its client at 2 + 2 * i and its
    // broker one after. The indexing below relies on pairs keeping this order until the swap.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.upstream, POLLIN, 0});
    }
    // A short tick, so that a reset asked for is carried out soon.
    if (::poll(fds.data(), fds.size(), 20) < 0) continue;
    if (fds[0].revents != 0) break;
    std::vector<Pair> open;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      bool ok = true;
      bool broker_ended = false;  // nothing more comes from the broker or can be passed to it
      char buf[16384];
      if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // 0 is an orderly close and -1 an error; both end the pair. broker_ended stays false then,
        // so a client that leaves by itself is sent no DISCONNECT.
        const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        ok = n > 0;
        broker_ended = ok && !WriteAll(p.upstream, buf, static_cast<size_t>(n));
        ok = ok && !broker_ended;
      }
      if (ok && (fds[2 + 2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(p.upstream, buf, sizeof buf, 0);
        ok = n > 0;
        broker_ended = !ok;
        if (ok) p.from_broker.append(buf, static_cast<size_t>(n));
        // One recv may bring several packets or part of one: whole ones are taken off the front,
        // the rest waits for more bytes.
        for (size_t len = WholePacket(p.from_broker); ok && len > 0;
             len = WholePacket(p.from_broker)) {
          const bool puback = (static_cast<uint8_t>(p.from_broker[0]) >> 4) == kPubackType;
          if (puback && swallow_pubacks_) {
            ++swallowed_;
          } else {
            ok = WriteAll(p.client, p.from_broker.data(), len);
          }
          p.from_broker.erase(0, len);
        }
      }
      if (const int reason = announce_closes_; broker_ended && reason != 0) {
        // However the broker's side ended (a close, a reset, or a write to it that failed), the
        // client hears the reason first; ending the write side sends it before anything that
        // could reset the connection and drop it.
        const char disconnect[] = {static_cast<char>(kDisconnectHeader), 1,
                                   static_cast<char>(reason)};
        // Only whole packets were passed on, so this one starts on a packet boundary; an
        // incomplete packet left in from_broker is dropped with the pair.
        WriteAll(p.client, disconnect, sizeof disconnect);
        ::shutdown(p.client, SHUT_WR);
      }
      if (ok) {
        open.push_back(std::move(p));
      } else {
        Close(p, false);
      }
    }
    pairs.swap(open);
    if ((fds[1].revents & POLLIN) != 0) {
      Pair p;
      p.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      p.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in up{};
      up.sin_family = AF_INET;
      up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (p.client >= 0 &&
          ::connect(p.upstream, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0) {
        pairs.push_back(std::move(p));
      } else {
        // With no broker to connect to, the client sees its connection accepted and then closed,
        // not refused.
        Close(p, false);
      }
    }
  }
  for (auto& p : pairs) Close(p, false);
}

}  // namespace ostrel::testing
