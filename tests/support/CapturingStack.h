// A communication stack that keeps every frame the engine sends, decoded
// back to message bytes, and a helper that hands one request to the
// dispatcher and returns its single reply. Installed as core::comm for the
// lifetime of the object.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "comm/AppComm.h"
#include "comm/CommStack.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

class CapturingStack final : public core::CommStack {
 public:
  CapturingStack() : saved_(core::comm) { core::comm = this; }
  ~CapturingStack() override { core::comm = saved_; }

  void sendMessage(core::MsgBuff& frame) override {
    core::MsgBuff in;
    in.reset();
    in.rcvBytes(frame.buf, 0, frame.len);
    EXPECT_EQ(in.state, core::MsgBuff::COMPLETE);
    sent.emplace_back(in.buf, in.buf + in.len);
  }

  // Dispatches `msg` and returns its one reply (empty when none was sent).
  Bytes request(const Bytes& msg) {
    sent.clear();
    core::MsgBuff rec;
    rec.reset();
    std::copy(msg.begin(), msg.end(), rec.buf);
    rec.len = static_cast<int>(msg.size());
    core::appComm.receiveMessage(rec);
    EXPECT_LE(sent.size(), 1u);
    return sent.empty() ? Bytes{} : sent[0];
  }

  std::vector<Bytes> sent;

 private:
  core::CommStack* saved_;
};

// A protocol string: length byte and bytes.
inline void appendString(Bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace testing_support
