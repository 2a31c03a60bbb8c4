// Loads a TCP server on 127.0.0.1 with connections that never make a whole request: idle ones that
// send nothing, and slow ones that send a request's head one byte at a time and never end it (the
// first byte before the constructor returns). A thread of the flood drips until the flood is
// destroyed, which closes every connection.
//
// Thread-safety: one owner; the drip thread only touches the slow connections' sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace ostrel::testing {

class TcpFlood {
 public:
  TcpFlood(int port, int idle, int slow,
           std::chrono::milliseconds drip = std::chrono::milliseconds(200));
  ~TcpFlood();
  TcpFlood(const TcpFlood&) = delete;
  TcpFlood& operator=(const TcpFlood&) = delete;

  // Connections the kernel accepted for the server (it may not have taken them up yet).
  int connected() const { return static_cast<int>(idle_.size() + slow_.size()); }
  // Of those, how many the server has closed (or reset) by now: of all, of the idle or of the slow
  // ones.
  int ClosedByServer() const { return IdleClosedByServer() + SlowClosedByServer(); }
  int IdleClosedByServer() const;
  int SlowClosedByServer() const;

 private:
  // Sends the byte at offset at of the never-ending head on every slow connection.
  void SendHeadByte(size_t at);
  void Drip(std::chrono::milliseconds every);

  std::vector<int> idle_;
  std::vector<int> slow_;
  std::atomic<bool> stop_{false};
  std::thread dripper_;
};

}  // namespace ostrel::testing
