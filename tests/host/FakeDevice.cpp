/*
 * Each direction has its own socket pair, with one end kept here and the other given to the
 * client. Reading is driven by the caller: a datagram is decoded only when the queue asked for is
 * empty, and its frames are then sorted into requests and heartbeats. Sending frames a message and
 * writes it at once.
 */
#include "FakeDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comm/AppMsg.h"

namespace hosttest {

namespace {

void openPair(int& a, int& b) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  a = fds[0];
  b = fds[1];
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
int take(int& fd) {
  const int t = fd;
  fd = -1;
  return t;
}

}  // namespace

FakeDevice::FakeDevice() {
  openPair(deviceIn_, clientWrite_);
  openPair(deviceOut_, clientRead_);
  decoder_.reset();
}

FakeDevice::~FakeDevice() {
  vanish();
  closeFd(clientWrite_);
  closeFd(clientRead_);
}

int FakeDevice::takeReadFd() { return take(clientRead_); }
int FakeDevice::takeWriteFd() { return take(clientWrite_); }

bool FakeDevice::next(std::deque<Bytes>& from, Bytes& msg, int timeoutMs) {
  uint8_t buf[2 * core::MsgBuff::BUF_SIZE];
  while (from.empty()) {
    if (deviceIn_ < 0) return false;
    pollfd p{deviceIn_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = ::read(deviceIn_, buf, sizeof buf);
    if (n <= 0) return false;
    int at = 0;
    // Counted per datagram, whichever queue its frames join: two requests and a heartbeat in one
    // write add a single entry of 3.
    framesPerWrite_.push_back(0);
    while (at < n) {
      at = decoder_.rcvBytes(buf, at, static_cast<int>(n));
      if (decoder_.state == core::MsgBuff::COMPLETE && decoder_.err == core::MsgBuff::ERR_NONE) {
        ++framesPerWrite_.back();
        Bytes m(decoder_.buf, decoder_.buf + decoder_.len);
        (m.size() > 1 && m[1] == core::MsgType::HEART_BEAT ? heartbeats_ : requests_).push_back(std::move(m));
        decoder_.reset();
      }
    }
  }
  msg = std::move(from.front());
  from.pop_front();
  return true;
}

void FakeDevice::send(const Bytes& msg) {
  core::MsgBuff frame;
  if (frame.toLinkMessage(msg.data(), static_cast<int>(msg.size())) != 0) std::abort();
  sendRaw(Bytes(frame.buf, frame.buf + frame.len));
}

void FakeDevice::sendRaw(const Bytes& bytes) {
  if (deviceOut_ < 0) return;
  if (::write(deviceOut_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror("FakeDevice::sendRaw");
  }
}

// May run twice, as closed descriptors become -1. Afterwards sendRaw does nothing, while next
// still hands out queued messages before returning false.
void FakeDevice::vanish() {
  closeFd(deviceIn_);
  closeFd(deviceOut_);
}

}  // namespace hosttest
