/*
 * Plays the host's side of a device endpoint in memory, passing calls straight to the attached
 * handler on the caller's thread. Each read gets an id with a stored answer and, until it is
 * answered, an entry holding its requested size; that entry alone decides whether a reply is
 * accepted. One mutex guards this state and is released before the handler is called, so the
 * handler may reply from inside its own callback.
 */
#include "platform/FakeEndpoint.h"

#include <cerrno>

namespace platform {

int FakeEndpoint::attach(const char* path, DeviceHandler* handler) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handler == nullptr) return -EINVAL;
  if (handler_ != nullptr) return -EBUSY;
  handler_ = handler;
  path_ = path != nullptr ? path : "";
  return 0;
}

int FakeEndpoint::reply(int id, const void* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  auto size = sizes_.find(id);
  if (size == sizes_.end()) return -ENOENT;
  Answer& a = reads_[id];
  // Cut to what the reader asked for: 10 bytes offered to a read of 4 store the first 4.
  const size_t take = n < size->second ? n : size->second;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  a.answered = true;
  a.err = 0;
  if (take > 0) a.data.assign(bytes, bytes + take);
  // Ends the read's unanswered state, so a second reply to the same id gets -ENOENT.
  sizes_.erase(size);
  // Wakes every waiter, as each may be waiting for a different id.
  answeredCv_.notify_all();
  return 0;
}

int FakeEndpoint::replyError(int id, int err) {
  std::lock_guard<std::mutex> lock(mu_);
  auto size = sizes_.find(id);
  if (size == sizes_.end()) return -ENOENT;
  Answer& a = reads_[id];
  a.answered = true;
  a.err = err;
  sizes_.erase(size);
  answeredCv_.notify_all();
  return 0;
}

void FakeEndpoint::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  // Reads still unanswered are kept and can be answered after this.
  handler_ = nullptr;
}

int FakeEndpoint::open(int process) {
  DeviceHandler* h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock but called outside it, so a detach() in between does not stop this
    // call; the handler must still exist.
    h = handler_;
  }
  return h != nullptr ? h->onOpen(process) : -ENODEV;
}

void FakeEndpoint::close(int process) {
  DeviceHandler* h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = handler_;
  }
  if (h != nullptr) h->onClose(process);
}

int FakeEndpoint::read(size_t size, bool nonBlocking, int process) {
  DeviceHandler* h;
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = handler_;
    id = nextId_++;
    // Recorded before onRead(), which may answer the id at once. With no handler the read simply
    // stays unanswered.
    reads_[id] = Answer{};
    sizes_[id] = size;
  }
  if (h != nullptr) h->onRead(id, size, nonBlocking, process);
  return id;
}

int FakeEndpoint::write(const std::vector<uint8_t>& bytes, int process) {
  return write(bytes.data(), bytes.size(), process);
}

int FakeEndpoint::write(const uint8_t* data, size_t len, int process) {
  DeviceHandler* h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    h = handler_;
  }
  return h != nullptr ? h->onWrite(data, len, process) : -ENODEV;
}

void FakeEndpoint::interrupt(int id) {
  DeviceHandler* h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sizes_.find(id) == sizes_.end()) return;  // nothing left to interrupt
    h = handler_;
  }
  if (h != nullptr) h->onInterrupt(id);
}

FakeEndpoint::Answer FakeEndpoint::answer(int id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reads_.find(id);
  return it != reads_.end() ? it->second : Answer{};
}

// Blocks without a time limit until the read is answered; an id never issued returns an empty
// Answer at once.
FakeEndpoint::Answer FakeEndpoint::waitAnswer(int id) const {
  std::unique_lock<std::mutex> lock(mu_);
  answeredCv_.wait(lock, [&] {
    auto it = reads_.find(id);
    return it == reads_.end() || it->second.answered;
  });
  auto it = reads_.find(id);
  return it != reads_.end() ? it->second : Answer{};
}

int FakeEndpoint::unanswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sizes_.size());
}

}  // namespace platform
