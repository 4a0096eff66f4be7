// A test fixture for the onboard points: the AppWorkDir set-up with the
// terminal simulator in-process over a state file in the test's directory,
// installed as the I/O library and started, and a second mapping of the
// same file, the side a tool (vynio) works on. The App counts as running,
// so adding starts a point and removing stops it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Folder.h"
#include "io/Point.h"
#include "platform/IoLibrary.h"
#include "platform/SimIoState.h"
#include "support/AppWorkDir.h"

namespace testing_support {

class SimIoFixture : public AppWorkDir {
 protected:
  void SetUp() override {
    AppWorkDir::SetUp();
    corvane::Point::inUseUtil.clear();
    io_ = platform::newSimulatedIo("io.state");
    platform::setIoLibrary(io_.get());
    ASSERT_EQ(io_->start(), 0);
    ASSERT_TRUE(tool_.open("io.state")) << tool_.error();
    app.running = true;
  }

  void TearDown() override {
    app.running = false;
    platform::setIoLibrary(nullptr);
    corvane::Point::inUseUtil.clear();
    AppWorkDir::TearDown();
  }

  // A point of type T named `name`, on terminal `index`, started (as a
  // loaded application starts it: configured first).
  template <class T>
  T& addPoint(const char* name, int index) {
    app.running = false;
    core::Component& c = app.add(app, name, T::TYPE);
    app.running = true;
    EXPECT_FALSE(c.isNull());
    T& p = static_cast<T&>(c);
    p.setPointIndex(index);
    p.start();
    return p;
  }

  platform::simio::Terminal& terminal(int cls, int index) {
    return *platform::simio::terminalOf(*tool_.state(), (cls << 8) | index);
  }
  platform::simio::Inputs& ui(int index) { return terminal(platform::simio::UNIVERSAL_INPUT, index).in; }
  platform::simio::OutputValues outputs(int cls, int index) {
    platform::simio::OutputValues v;
    EXPECT_TRUE(platform::simio::readOutputs(terminal(cls, index).out, &v, 10));
    return v;
  }
  void fail(int cls, int index, uint32_t what) { platform::simio::setFailures(terminal(cls, index).in, what, 0); }
  void heal(int cls, int index) { platform::simio::setFailures(terminal(cls, index).in, 0, 0xFFFFFFFFu); }

  // Whether the system log holds a line containing `text`.
  bool logged(const std::string& text) {
    for (const auto& e : fake.logEntries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<platform::IoLibrary> io_;
  platform::simio::StateFile tool_;
};

}  // namespace testing_support
