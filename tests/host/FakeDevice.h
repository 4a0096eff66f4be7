// A stand-in for the engine's device, for host-side tests.
//
// Two SOCK_SEQPACKET socket pairs play the device's two opens: the
// client's read channel (the device sends replies and engine-initiated
// messages on it) and its write channel (requests and heartbeats arrive on
// it). Each write of the client arrives as one datagram and each datagram
// sent back is one read, as with the real device (one frame per read).
// The test plays the engine on the device ends: it takes the client's
// messages (decoded; heartbeats apart from the rest) and sends framed
// messages back. Every wait has a deadline, so a silent client fails a
// test instead of hanging it.
//
// Thread safety: one thread drives a FakeDevice; the client's own threads
// only use the client ends.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "comm/MsgBuff.h"

namespace hosttest {

using Bytes = std::vector<uint8_t>;

class FakeDevice final {
 public:
  FakeDevice();
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // The client's ends; the caller takes ownership (HostClient::attach).
  int takeReadFd();
  int takeWriteFd();

  // The next request / heartbeat the client wrote; false when none came
  // within timeoutMs or the client closed its end.
  bool nextRequest(Bytes& msg, int timeoutMs = 5000) { return next(requests_, msg, timeoutMs); }
  bool nextHeartbeat(Bytes& msg, int timeoutMs = 5000) { return next(heartbeats_, msg, timeoutMs); }

  // How many frames each write of the client held that nextRequest /
  // nextHeartbeat took so far, oldest write first.
  const std::vector<int>& framesPerWrite() const { return framesPerWrite_; }

  // Frames `msg` and sends it to the client as one read.
  void send(const Bytes& msg);
  // Sends raw bytes (a frame of the test's own making) as one read.
  void sendRaw(const Bytes& bytes);
  // The engine goes away: closes the device ends, so the client's reads
  // end.
  void vanish();

 private:
  bool next(std::deque<Bytes>& from, Bytes& msg, int timeoutMs);

  int deviceIn_ = -1;    // what the client writes
  int clientWrite_ = -1;
  int deviceOut_ = -1;   // what the client reads
  int clientRead_ = -1;
  core::MsgBuff decoder_;
  std::deque<Bytes> requests_;
  std::deque<Bytes> heartbeats_;
  std::vector<int> framesPerWrite_;
};

}  // namespace hosttest
