// A test fixture for the remote I/O components: the AppWorkDir set-up
// (fake clock, temporary working directory) with a simulated trunk
// in-process as the bus driver and the protocol engine started without its
// threads, so that each test runs the command thread's passes itself
// (cycle) and hands the driver's reports over (deliverReports). The App
// counts as running, so adding starts a component and removing stops it.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "Trunk.h"
#include "core/Folder.h"
#include "support/AppWorkDir.h"
#include "support/SimBusDriver.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloDevice.h"
#include "xelo/XeloPoints.h"
#include "xelo/XeloService.h"

namespace testing_support {

class XeloAppFixture : public AppWorkDir {
 protected:
  static constexpr int64_t MS = 1'000'000;

  // The modules on the trunk (ovrlsim's configuration).
  virtual const char* trunkConfig() const {
    return "xb16 name=a uid=0102030405A6 version=2.3 address=1\n"
           "xb34 name=b uid=1112131415B6 version=1.4 version2=1.5 address=2 address2=3\n";
  }

  void SetUp() override {
    AppWorkDir::SetUp();
    ASSERT_EQ(trunk.configure(trunkConfig()), "");
    platform::setBusDriver(&driver);
    static char port[] = "ttyS1";
    ASSERT_EQ(corvane::VynXelo::startWithoutThreads(reinterpret_cast<signed char*>(port), 115200, 1, true), 0);
    ASSERT_TRUE(app.reserveTable(64));
    app.running = true;
  }

  void TearDown() override {
    app.cleanupApp();
    app.running = false;
    corvane::VynXelo::stop();
    platform::setBusDriver(nullptr);
    AppWorkDir::TearDown();
  }

  // A component of type T named `name` under `parent`, not started.
  template <class T>
  T& make(core::Component& parent, const char* name) {
    app.running = false;
    core::Component& c = app.add(parent, name, T::TYPE);
    app.running = true;
    EXPECT_FALSE(c.isNull()) << name;
    return static_cast<T&>(c);
  }

  // A device saved as mapped (uid and addresses in its slots), started.
  corvane::Xelo16Device& savedXb16(const char* name, const char* uid, int address) {
    auto& d = make<corvane::Xelo16Device>(app, name);
    d.setUid(uid);
    d.setModuleAddr(address);
    d.setDevAddress(address);
    d.start();
    return d;
  }
  corvane::Xelo34Device& savedXb34(const char* name, const char* uid, int primary, int secondary) {
    auto& d = make<corvane::Xelo34Device>(app, name);
    d.setUid(uid);
    d.setPrimaryModuleAddr(primary);
    d.setSecondaryModuleAddr(secondary);
    d.setDevAddress(primary);
    d.start();
    return d;
  }
  // A point of type T at `index` under `device`, started as a loaded
  // application starts it (configured first).
  template <class T>
  T& point(core::Component& device, const char* name, int index) {
    T& p = make<T>(device, name);
    app.loading = true;
    p.setPointIndex(index);
    app.loading = false;
    p.start();
    return p;
  }

  // Command-thread passes 50 ms apart for `ms` of fake time, each followed
  // by the reports the driver has for the receive thread.
  void cycle(int64_t ms = 50) {
    const int64_t end = fake.monotonicNs() + ms * MS;
    do {
      corvane::VynXelo::cmdCycle();
      deliverReports();
      fake.advance(50 * MS);
    } while (fake.monotonicNs() < end);
  }
  void deliverReports() {
    trunk.pollOnce();
    unsigned char r[64];
    while (trunk.takeReport(r) > 0) corvane::VynXelo::handleReport(r);
  }
  // One scan: every component of the App in id order.
  void scan() {
    for (int i = 1; i <= app.maxId(); ++i) {
      if (core::Component* c = app.lookup(i)) c->execute();
    }
  }
  // Scans with command-thread passes between them for `ms` of fake time.
  void run(int64_t ms) {
    const int64_t end = fake.monotonicNs() + ms * MS;
    do {
      scan();
      cycle();
    } while (fake.monotonicNs() < end);
    scan();
  }

  int countLog(const std::string& text) {
    int n = 0;
    for (const auto& e : fake.logEntries()) n += e.text.find(text) != std::string::npos;
    return n;
  }
  ovrlsim::Module sim(const char* name, int half = 0) { return trunk.modules(name).at(static_cast<size_t>(half)); }
  static std::string text(const core::buf_t* b) { return b->used > 0 ? reinterpret_cast<const char*>(b->data) : ""; }

  ovrlsim::Trunk trunk;
  SimBusDriver driver{trunk};
};

}  // namespace testing_support
