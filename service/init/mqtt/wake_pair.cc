#include "service/init/mqtt/wake_pair.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ostrel::init::mqtt {
namespace {

// The leading members of libmosquitto's client structure (lib/mosquitto_internal.h): the broker
// socket and the wake-up pair, each INVALID_SOCKET (-1) when not open.
struct ClientHead {
  int sock;
  int pairRead;
  int pairWrite;
};

bool IsLocalStreamSocket(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return false;
  }
  len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

int Pending(int fd) {
  int bytes = -1;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// What is written into w arrives at r: the two ends of one pair. libmosquitto made both
// non-blocking.
bool Connected(int r, int w) {
  if (Pending(r) != 0) return false;
  const char probe = 0;
  if (::write(w, &probe, 1) != 1) return false;
  const bool arrived = Pending(r) == 1;
  char back = 1;
  [[maybe_unused]] const ssize_t n = ::read(r, &back, 1);
  return arrived && back == probe;
}

}  // namespace

bool ReleaseWakePair(mosquitto* m) {
  int major = 0;
  int minor = 0;
  int revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  if (m == nullptr || major != 2 || mosquitto_socket(m) != -1) return false;
  ClientHead head{};
  std::memcpy(&head, static_cast<const void*>(m), sizeof head);
  if (head.sock != -1 || head.pairRead < 0 || head.pairWrite < 0 ||
      head.pairRead == head.pairWrite || !IsLocalStreamSocket(head.pairRead) ||
      !IsLocalStreamSocket(head.pairWrite) || !Connected(head.pairRead, head.pairWrite)) {
    return false;
  }
  ::close(head.pairRead);
  ::close(head.pairWrite);
  head.pairRead = -1;
  head.pairWrite = -1;
  std::memcpy(static_cast<void*>(m), &head, sizeof head);
  return true;
}

}  // namespace ostrel::init::mqtt
