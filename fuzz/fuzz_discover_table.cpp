// The engine's reader of discover tables from the bus driver: a pass over
// any table (any count, module types, UIDs and pairings) with any driver
// result, against ovrlsim's trunk in-process on the manual clock, then the
// match lists and a mapping from them. Checks that every listed entry
// names recorded modules at valid addresses (an XB-34 entry two halves that
// are each other's sibling) and that mapping it succeeds.
// Input: byte 0 picks the driver result, bytes 1..177 are the table.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "Trunk.h"
#include "base/MsgQ.h"
#include "platform/FakeEnv.h"
#include "support/SimBusDriver.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"

using namespace corvane;

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void checkList(DevType t) {
  DevMatchInfo_t list[16];
  unsigned char n = 0;
  check(VynXelo::getUnmappedDevInfo(t, &n, list) == 0);
  check(n <= 16);
  for (int i = 0; i < n; ++i) {
    const DevMatchInfo_t& e = list[i];
    check(e.primaryAddress >= 1 && e.primaryAddress <= 16);
    const IoDev_t& p = VynXelo::ioDev[e.primaryAddress - 1];
    check(p.inUse && memcmp(p.uid, e.uid, 6) == 0);
    if (t == XELO16) {
      check(e.secondaryAddress == 255 && p.moduleType == MODULE_XB16);
    } else {
      check(e.secondaryAddress >= 1 && e.secondaryAddress <= 16);
      const IoDev_t& s = VynXelo::ioDev[e.secondaryAddress - 1];
      check(p.moduleType == MODULE_XB34_PRIMARY && s.moduleType == MODULE_XB34_SECONDARY);
      check(p.siblingIndex == e.secondaryAddress - 1 && s.siblingIndex == e.primaryAddress - 1);
    }
    if (i > 0 && memcmp(list[i - 1].uid, e.uid, 6) > 0) abort();  // sorted by UID
  }
  if (n > 0) check(VynXelo::mapDev(t, &list[0]) >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::FakeEnv* env = new platform::FakeEnv;
  static platform::ScopedEnv* scoped = new platform::ScopedEnv(env);
  static ovrlsim::Trunk* trunk = new ovrlsim::Trunk;
  static SimBusDriver* driver = [] {
    auto* d = new SimBusDriver(*trunk);
    platform::setBusDriver(d);
    return d;
  }();
  (void)scoped;
  (void)driver;
  if (size < 1) return 0;
  static const int results[] = {0, 0, 0, EINTR, EAGAIN, EIO};
  int result = results[data[0] % 6];
  OVRL_CTL_DISCOVER_TAG table{};
  memcpy(&table, data + 1, size - 1 < sizeof(table) ? size - 1 : sizeof(table));

  trunk->configure("xb16 name=a uid=0102030405A6\n"
                   "xb34 name=b uid=1112131415B6\n"
                   "xb16 name=c uid=0102030405C6 address=16\n");
  signed char port[] = "ttyS1";
  if (VynXelo::startWithoutThreads(port, 115200, 1, true) != 0) abort();
  VynXelo::processDiscoverResponse(&table, result);
  checkList(XELO16);
  checkList(XELO34);
  VynXelo::stop();
  env->clearLog();
  return 0;
}
