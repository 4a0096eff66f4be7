// Discovery: the discover passes run by the command thread, the logical
// address given to each module found, the end of a discovery with the
// re-mapping of devices whose start-time mapping could not reach their
// modules, and the start of a discovery (and of a device replacement) on
// the engine thread.
#include <errno.h>
#include <string.h>

#include "base/SysUtil.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"
#include "xelo/XeloLog.h"

namespace corvane {

using namespace xstate;

DevReplaceInfo_t VynXelo::devReplaceInfo;

namespace xstate {
std::atomic<bool> needRemap{false};
}  // namespace xstate

namespace {

constexpr int64_t MS = 1'000'000;
constexpr int MAX_PASSES = 20;

// Passes of the current discovery and consecutive passes that found
// nothing; command thread only (and start, while no thread runs).
int discoverCount = 0;
int zeroCount = 0;
// Addresses handed out while the current table is processed: a module
// that took its address but did not answer the ping after it is not
// recorded, and its address must not go to a second module of the table.
unsigned handedOut = 0;

bool isHalf(unsigned char type) {
  return type == MODULE_XB34_PRIMARY || type == MODULE_XB34_SECONDARY;
}

bool isSupported(unsigned char type) { return type == MODULE_XB16 || isHalf(type); }

void fromWire(const unsigned char* wire, unsigned char* uid) {
  for (int i = 0; i < 6; ++i) uid[i] = wire[5 - i];
}

// Resets (without clearing) every recorded module that no device owns, or
// that is held for a replacement.
void resetUnclaimed() {
  for (int row = 0; row < VynXelo::MAX_MODULES; ++row) {
    IoDevFields m = snapModule(row);
    if (m.inUse && (!m.mapped || m.replacing)) VynXelo::resetDevice(uint8_t(row + 1), false);
  }
}

// Processes one discover table: addresses, pings, records and reads the
// version of every module in it. 0, or -1 when a module cannot be recorded.
int processTable(OVRL_CTL_DISCOVER_TAG* table) {
  int count = table->count;
  if (count > VynXelo::MAX_MODULES) {
    // The table has 16 entries; a larger count is a driver fault, and
    // nothing beyond the table is read.
    xeloLog().warning(
        "VynXelo::processDiscoverResponse(): Discover table count (%d) is above %d, only %d "
        "entries are read.",
        count, VynXelo::MAX_MODULES, VynXelo::MAX_MODULES);
    count = VynXelo::MAX_MODULES;
  }
  handedOut = 0;
  unsigned char chosen[VynXelo::MAX_MODULES];
  int nChosen = 0;
  bool halfRecorded = false;
  for (int i = 0; i < count; ++i) {
    const OVRL_CTL_DISCOVER_TAG::Entry& e = table->entries[i];
    if (!isSupported(e.moduleType)) {
      xeloLog().warning("VynXelo::processDiscoverResponse(): Unsupported module type (%d).",
                        e.moduleType);
      continue;
    }
    unsigned char uid[6];
    fromWire(e.uid, uid);
    char text[13];
    VynXelo::uidTraceText(uid, text);
    xeloLog().trace("  Discovered module with UID:%s and module type:%d", text, e.moduleType);
    if (isHalf(e.moduleType)) {
      bool other = false;
      for (int j = 0; j < count && !other; ++j) {
        const OVRL_CTL_DISCOVER_TAG::Entry& o = table->entries[j];
        other = j != i && isHalf(o.moduleType) && o.moduleType != e.moduleType &&
                memcmp(o.uid, e.uid, 6) == 0;
      }
      if (!other) {
        xeloLog().trace("    Skipped this module");
        continue;
      }
    }
    int addr = VynXelo::getModuleAddr(uid, e.moduleType);
    if (addr < 1 || addr > VynXelo::MAX_MODULES) continue;
    handedOut |= 1u << (addr - 1);
    chosen[nChosen++] = uint8_t(addr);
    xeloLog().trace("    Assigned address (%d) to this module", addr);
    if (VynXelo::setAddressReq(uid, uint8_t(addr), e.moduleType) != 0) continue;
    if (VynXelo::pingReq(uint8_t(addr), uid, e.moduleType) != 0) continue;
    if (VynXelo::insertIoDev(uid, uint8_t(addr), e.moduleType) < 0) {
      handedOut = 0;
      return -1;
    }
    if (isHalf(e.moduleType)) halfRecorded = true;
  }
  handedOut = 0;
  if (halfRecorded) {
    xeloLog().trace("  Delay for XB-34 before reading version information");
    SysUtil::sleep(500 * MS);
  }
  for (int i = 0; i < nChosen; ++i) VynXelo::readBuildInfoReq(chosen[i]);
  return 0;
}

}  // namespace

bool queueDiscoverTrigger() {
  signed char trigger[VynXelo::MSG_LEN] = {};
  trigger[2] = MSG_DISCOVER;
  int r = mqd != nullptr ? msgQ_send(mqd, trigger, sizeof(trigger), MSGQ_NOWAIT, MSGQ_TAIL) : EINVAL;
  if (r != 0) {
    xeloLog().error("VynXelo: Failed to queue a DISCOVER message err=(%d)", r);
    return false;
  }
  return true;
}

void resetDiscoveryState() {
  discoverCount = 0;
  zeroCount = 0;
  handedOut = 0;
  needRemap.store(false);
  VynXelo::devReplaceInfo.lock.reinit();
  RankedGuard g(VynXelo::devReplaceInfo.lock);
  VynXelo::devReplaceInfo.clear();
}

// The end of a discovery: unclaimed modules are reset, the discovery is
// marked finished, and devices waiting for it are mapped again.
static void finishDiscovery() {
  discoverCount = 0;
  zeroCount = 0;
  resetUnclaimed();
  discoverFinished.store(true);
  if (!needRemap.load()) return;
  SysUtil::sleep(1000 * MS);
  // Cleared before the records are read: a device deferred while they are
  // read sets it again and queues the discovery that maps it.
  needRemap.store(false);
  for (int pos = 0; pos < VynXelo::MAX_MODULES; ++pos) {
    XeloDevFields d;
    {
      RankedGuard g(VynXelo::xeloDev[pos].lock);
      if (!VynXelo::xeloDev[pos].pendingRemap) continue;
      d = VynXelo::xeloDev[pos];
      VynXelo::xeloDev[pos].pendingRemap = false;
    }
    DevMatchInfo_t info{};
    info.primaryAddress = d.primaryAddress;
    info.secondaryAddress = d.devType == XELO34 ? d.secondaryAddress : 255;
    memcpy(info.uid, d.uid, 6);
    remapInto(DevType(d.devType), &info, pos);
  }
}

void VynXelo::processDiscoverResponse(OVRL_CTL_DISCOVER_TAG* table, int result) {
  if (++discoverCount >= MAX_PASSES) {
    finishDiscovery();
    return;
  }
  if (result == 0 && table != nullptr) {
    if (table->count != 0) {
      zeroCount = 0;
    } else if (++zeroCount == 2) {
      finishDiscovery();
      return;
    }
    if (processTable(table) != 0) {
      finishDiscovery();
      return;
    }
  } else if (!((result == EINTR || result == EAGAIN) && table != nullptr)) {
    finishDiscovery();
    return;
  }
  SysUtil::sleep(100 * MS);
  discoverFinished.store(false);
  xeloLog().trace("Sending out a new DISCOVER message.");
  if (!queueDiscoverTrigger()) finishDiscovery();
}

bool VynXelo::discoverCompleted() { return discoverFinished.load(); }

int VynXelo::getModuleAddr(unsigned char* uid, unsigned char moduleType) {
  if (uid == nullptr) return -1;
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDevFields m = snapModule(row);
    if (m.inUse && m.moduleType == moduleType && memcmp(m.uid, uid, 6) == 0) {
      xeloLog().trace("This module is already assigned address %d\n", row + 1);
      return row + 1;
    }
  }
  {
    DevReplaceInfo_t& r = devReplaceInfo;
    RankedGuard g(r.lock);
    if (r.deviceIndex != 0 && !r.targetFound) {
      uint8_t pa = r.savedDevice.primaryAddress, sa = r.savedDevice.secondaryAddress;
      if (r.savedDevice.devType == XELO16) {
        if (moduleType == MODULE_XB16) {
          r.targetFound = true;
          return pa;
        }
      } else if (r.savedDevice.devType == XELO34 && isHalf(moduleType)) {
        bool primary = moduleType == MODULE_XB34_PRIMARY;
        bool& mine = primary ? r.primaryAssigned : r.secondaryAssigned;
        bool other = primary ? r.secondaryAssigned : r.primaryAssigned;
        uint8_t myAddr = primary ? pa : sa, otherAddr = primary ? sa : pa;
        if (!mine) {
          bool sameAsOther = false;
          if (other && otherAddr >= 1 && otherAddr <= MAX_MODULES)
            sameAsOther = memcmp(snapModule(otherAddr - 1).uid, uid, 6) == 0;
          if (!other || sameAsOther) {
            if (sameAsOther) r.targetFound = true;
            mine = true;
            return myAddr;
          }
        }
      }
    }
  }
  for (int row = 0; row < MAX_MODULES; ++row) {
    if (handedOut & (1u << row)) continue;
    IoDevFields m = snapModule(row);
    if (!m.inUse && !m.replacing) return row + 1;
  }
  return -1;
}

int VynXelo::discoverAction(unsigned char devIndex) {
  if (!isRunning()) return -1;
  if (!discoverFinished.load()) {
    xeloLog().message("Can't perform discover action, previous discover process is ongoing");
    return -1;
  }
  XeloDevFields d{};
  bool replace = false;
  if (devIndex >= 1 && devIndex <= MAX_MODULES) {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    const XeloDev_t& x = xeloDev[devIndex - 1];
    replace = x.inUse && x.primaryAddress >= 1 && x.primaryAddress <= MAX_MODULES &&
              (x.devType != XELO34 || (x.secondaryAddress >= 1 && x.secondaryAddress <= MAX_MODULES));
    if (replace) d = x;
  }
  {
    RankedGuard g(devReplaceInfo.lock);
    devReplaceInfo.clear();
    if (replace) {
      devReplaceInfo.deviceIndex = devIndex;
      devReplaceInfo.savedDevice = d;
      devReplaceInfo.savedPrimary = snapModule(d.primaryAddress - 1);
      if (d.devType == XELO34) devReplaceInfo.savedSecondary = snapModule(d.secondaryAddress - 1);
    }
  }
  if (replace) {
    uint8_t addrs[2] = {d.primaryAddress, uint8_t(d.devType == XELO34 ? d.secondaryAddress : 0)};
    for (uint8_t a : addrs) {
      if (a < 1 || a > MAX_MODULES) continue;
      {
        RankedGuard g(ioDev[a - 1].lock);
        ioDev[a - 1].replacing = true;
        // A cleared UID matches no module found, so the old module does
        // not get its address back.
        memset(ioDev[a - 1].uid, 0, 6);
      }
      disablePoll(uint8_t(a - 1));
    }
  }
  resetUnclaimed();
  discoverFinished.store(false);
  xeloLog().trace("Sending out a new DISCOVER message.");
  if (!queueDiscoverTrigger()) {
    discoverFinished.store(true);
    return -1;
  }
  return 0;
}

}  // namespace corvane
