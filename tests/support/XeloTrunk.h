// The protocol engine on an in-process simulated trunk and the manual
// clock, without its threads: a test runs the command thread's passes
// itself (cycleFor) and hands reports over as the receive thread would.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "Trunk.h"
#include "platform/FakeEnv.h"
#include "support/SimBusDriver.h"
#include "xelo/VynXelo.h"

class XeloTrunk : public ::testing::Test {
 protected:
  static constexpr int64_t MS = 1'000'000;

  // The trunk's modules, one configuration line each (see ovrlsim --help).
  virtual const char* trunkConfig() const = 0;

  void SetUp() override {
    ASSERT_EQ(trunk.configure(trunkConfig()), "");
    platform::setBusDriver(&driver);
    ASSERT_EQ(corvane::VynXelo::startWithoutThreads(port(), 115200, 1, true), 0);
  }
  void TearDown() override {
    corvane::VynXelo::stop();
    platform::setBusDriver(nullptr);
  }
  static signed char* port() { return reinterpret_cast<signed char*>(const_cast<char*>("ttyS1")); }

  // Runs command-thread passes 50 ms apart for `ms` of fake time.
  void cycleFor(int64_t ms) {
    int64_t end = env.monotonicNs() + ms * MS;
    while (env.monotonicNs() < end) {
      corvane::VynXelo::cmdCycle();
      env.advance(50 * MS);
    }
  }
  // Runs command-thread passes until the discovery ends (at most `cycles`);
  // false when it did not end.
  bool untilDiscovered(int cycles = 200) {
    for (int i = 0; i < cycles && !corvane::VynXelo::discoverCompleted(); ++i) {
      corvane::VynXelo::cmdCycle();
      env.advance(50 * MS);
    }
    return corvane::VynXelo::discoverCompleted();
  }
  // Delivers every due report as the receive thread would.
  void deliverReports() {
    unsigned char r[64];
    while (trunk.takeReport(r) > 0) corvane::VynXelo::handleReport(r);
  }
  int countLog(const std::string& text) {
    int n = 0;
    for (auto& e : env.logEntries())
      if (e.text.find(text) != std::string::npos) ++n;
    return n;
  }
  ovrlsim::Module sim(const char* name, int half = 0) { return trunk.modules(name).at(size_t(half)); }

  platform::FakeEnv env;
  platform::ScopedEnv scoped{&env};
  ovrlsim::Trunk trunk;
  SimBusDriver driver{trunk};
};
