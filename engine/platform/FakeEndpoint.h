// A test double of the device endpoint: the test plays the host and calls
// open(), read(), write(), interrupt() and close(); each is handed to the
// attached handler at once, on the calling thread, as the serving thread of
// a real endpoint would. Replies are recorded per read id.
//
// Thread safety: every operation takes an internal lock (released while
// the handler runs), so an engine thread may reply while the test thread
// plays the host. The host calls must come from one thread at a time, as a
// real endpoint serves one request at a time.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DeviceEndpoint.h"

namespace platform {

class FakeEndpoint final : public DeviceEndpoint {
 public:
  // What became of one read.
  struct Answer {
    bool answered = false;
    int err = 0;                // errno value of an error answer, else 0
    std::vector<uint8_t> data;  // the bytes of a data answer
  };

  int attach(const char* path, DeviceHandler* handler) override;
  // Returns 0 at once: the test drives the handler itself.
  int serve() override { return 0; }
  int reply(int id, const void* data, size_t n) override;
  int replyError(int id, int err) override;
  void detach() override;

  // The process the host calls come from unless a call names another.
  // An id no process can have (beyond the largest the kernel hands out).
  static constexpr int HOST_PROCESS = 1 << 30;

  // The host's side. open() returns the handler's result.
  int open(int process = HOST_PROCESS);
  void close(int process = HOST_PROCESS);
  // Starts a read of at most `size` bytes and returns its id; whether it
  // was answered (now or later) is told by answer(id).
  int read(size_t size = 4124, bool nonBlocking = false, int process = HOST_PROCESS);
  // The handler's result for a write of these bytes.
  int write(const std::vector<uint8_t>& bytes, int process = HOST_PROCESS);
  int write(const uint8_t* data, size_t len, int process = HOST_PROCESS);
  // A signal interrupts the unanswered read `id`.
  void interrupt(int id);

  Answer answer(int id) const;
  // Blocks until read `id` is answered (for tests that answer from another
  // thread) and returns the answer.
  Answer waitAnswer(int id) const;
  // Reads issued but not answered.
  int unanswered() const;

  const std::string& path() const { return path_; }
  bool attached() const { return handler_ != nullptr; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable answeredCv_;
  DeviceHandler* handler_ = nullptr;
  std::string path_;
  int nextId_ = 1;
  std::map<int, Answer> reads_;  // every read issued, answered or not
  std::map<int, size_t> sizes_;  // the size each unanswered read asked for
};

}  // namespace platform
