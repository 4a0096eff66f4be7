// A fixture for tests of blocks inside the real engine: an application
// file put into the engine's home, the engine started, a host client
// connected, and helpers that write, invoke, read and wait for the scans'
// results over the protocol. Every wait polls with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "support/AppFileText.h"

namespace vyntest {

// A value of the wire's type `typeId` (floats in d, the rest in i).
inline host::Value value(uint8_t typeId, uint8_t status, double v) {
  host::Value out;
  out.typeId = typeId;
  out.status = status;
  if (host::Value::isFloatType(typeId)) {
    out.d = v;
  } else {
    out.i = static_cast<int64_t>(v);
  }
  return out;
}

inline std::string describe(const host::Value& v) {
  char text[96];
  if (host::Value::isFloatType(v.typeId)) {
    std::snprintf(text, sizeof text, "type %u status 0x%02x value %.17g", v.typeId, v.status, v.d);
  } else {
    std::snprintf(text, sizeof text, "type %u status 0x%02x value %lld", v.typeId, v.status,
                  static_cast<long long>(v.i));
  }
  return text;
}

// One slot value the host should see once the scans have done their work.
struct Want {
  std::string what;
  uint16_t comp;
  uint8_t slot;
  host::Value value;  // a NaN double stands for any NaN
};

inline bool matches(const host::Value& got, const host::Value& want) {
  if (got.typeId != want.typeId) return false;
  if (host::Value::isStatusType(want.typeId) && got.status != want.status) return false;
  if (host::Value::isFloatType(want.typeId)) return std::isnan(want.d) ? std::isnan(got.d) : got.d == want.d;
  return got.i == want.i;
}

using testing_support::comp;

class AppHostTest : public ::testing::Test {
 protected:
  static constexpr int kReplyTimeoutMs = 5000;
  static constexpr milliseconds kPoll{20};
  static constexpr uint16_t kApp = 0;
  static constexpr uint8_t kAppScanPeriod = 5;

  void SetUp() override {
    const std::string why = EngineHome::rootMissing();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(home_.error().empty()) << home_.error();
  }

  // Puts `text` into the home as the application file, owned by the user
  // the engine runs as.
  void writeAppFile(const std::string& text) { ASSERT_TRUE(home_.writeFile("app.vyn", text)); }

  // Starts the engine, connects a host client and waits until the
  // application's communication service answers.
  void startEngine() {
    ASSERT_TRUE(engine_.start({home_.homeOption()}, home_.devicePath())) << engine_.error();
    ASSERT_TRUE(engine_.waitForOutput("-- run stand alone --")) << engine_.out();
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    int openErrno = 0;
    while (host::HostClient::open(home_.devicePath().c_str(), host::HostClient::Options{}, client_, &openErrno) !=
           host::Result::OK) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cannot open the device, errno " << openErrno;
      std::this_thread::sleep_for(kPoll);
    }
    calls_ = std::make_unique<host::EngineCalls>(*client_, kReplyTimeoutMs);
    std::vector<host::PropValue> values;
    while (!calls_->read(kApp, {kAppScanPeriod}, values).ok()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine never answered\n" << engine_.out();
      std::this_thread::sleep_for(kPoll);
    }
  }

  // Polls until every slot of `wants` holds its value, then returns; at
  // the deadline every slot that still differs is a failure, reported
  // with `phase`.
  void expectSettles(const std::string& phase, const std::vector<Want>& wants) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    std::vector<std::string> misses;
    do {
      engine_.drainOutput();
      misses.clear();
      for (const Want& w : wants) {
        std::vector<host::PropValue> values;
        const host::Outcome o = calls_->read(w.comp, {w.slot}, values);
        if (!o.ok() || values.size() != 1) {
          misses.push_back(w.what + ": no answer (error " + std::to_string(o.error) + ")");
        } else if (!matches(values[0].value, w.value)) {
          misses.push_back(w.what + ": got " + describe(values[0].value) + ", want " + describe(w.value));
        }
      }
      if (misses.empty()) return;
      std::this_thread::sleep_for(kPoll);
    } while (std::chrono::steady_clock::now() < deadline);
    for (const std::string& m : misses) ADD_FAILURE() << phase << ": " << m;
  }

  void invoke(uint16_t comp, uint8_t slot, const host::Value& arg) {
    const host::Outcome o = calls_->invoke(comp, slot, arg);
    ASSERT_TRUE(o.ok()) << "invoke " << comp << "." << int(slot) << ": " << host::toString(o.result) << " error "
                        << o.error;
  }
  void write(uint16_t comp, uint8_t slot, const host::Value& v) {
    const host::Outcome o = calls_->write(comp, slot, v);
    ASSERT_TRUE(o.ok()) << "write " << comp << "." << int(slot) << ": " << host::toString(o.result) << " error "
                        << o.error;
  }

  EngineHome home_;
  EngineProcess engine_;
  std::unique_ptr<host::HostClient> client_;
  std::unique_ptr<host::EngineCalls> calls_;
};

}  // namespace vyntest
