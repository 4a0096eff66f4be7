// The module table: recording modules, pairing XB-34 halves, mapping
// modules to devices and freeing them.
#include <string.h>

#include "base/SysUtil.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"
#include "xelo/XeloLog.h"

namespace corvane {

using namespace xstate;

void VynXelo::processDiscoverResponse(OVRL_CTL_DISCOVER_TAG* table, int result) {
  // The discovery passes (addressing, pairing, re-mapping) are not built
  // yet: a pass ends the discovery with what the table held.
  xeloLog().trace("VynXelo::processDiscoverResponse(): %d module(s), result (%d)",
                  table != nullptr ? table->count : 0, result);
  discoverFinished.store(true);
}

bool VynXelo::discoverCompleted() { return discoverFinished.load(); }

int VynXelo::insertIoDev(unsigned char* uid, unsigned char addr, unsigned char moduleType) {
  if (uid == nullptr || addr < 1 || addr > MAX_MODULES) {
    xeloLog().message("VynXelo::insertIoDev(): Invalid parameter");
    return -1;
  }
  int row = addr - 1;
  bool half = moduleType == MODULE_XB34_PRIMARY || moduleType == MODULE_XB34_SECONDARY;
  bool replacing;
  {
    RankedGuard g(ioDev[row].lock);
    replacing = ioDev[row].replacing;
  }
  if (replacing) {
    RankedGuard g(ioDev[row].lock);
    memcpy(ioDev[row].uid, uid, 6);
  } else {
    clearModule(row);
    RankedGuard g(ioDev[row].lock);
    IoDev_t& m = ioDev[row];
    memcpy(m.uid, uid, 6);
    m.moduleType = moduleType;
    m.inUse = true;
    m.logicalAddress = addr;
    m.paired = half ? 1 : 0;
    m.siblingIndex = 255;
  }
  if (replacing || half) {
    {
      RankedGuard g(ioDev[row].lock);
      ioDev[row].siblingIndex = 255;
    }
    if (half) findXelo34Sibling(uint8_t(row));
  }
  setOnline(uint8_t(row), true, true);
  {
    // Recording is not a return from silence: no synchronisation delay.
    RankedGuard g(ioDev[row].lock);
    ioDev[row].syncDelay = false;
  }
  RankedGuard d(ioData[row].lock);
  ioData[row].clear();
  return row;
}

bool VynXelo::findXelo34Sibling(unsigned char row) {
  if (row >= MAX_MODULES) return false;
  IoDevFields me = snapModule(row);
  for (int i = 0; i < MAX_MODULES; ++i) {
    if (i == row) continue;
    IoDevFields o = snapModule(i);
    bool half = o.moduleType == MODULE_XB34_PRIMARY || o.moduleType == MODULE_XB34_SECONDARY;
    if (!half || !o.inUse || o.mapped || o.replacing || memcmp(o.uid, me.uid, 6) != 0) continue;
    {
      RankedGuard g(ioDev[row].lock);
      ioDev[row].siblingIndex = uint8_t(i);
    }
    {
      RankedGuard g(ioDev[i].lock);
      ioDev[i].siblingIndex = row;
    }
    int p = me.moduleType == MODULE_XB34_PRIMARY ? row + 1 : i + 1;
    int s = me.moduleType == MODULE_XB34_PRIMARY ? i + 1 : row + 1;
    xeloLog().trace(
        "Found sibling modules (%d, %d), uid:0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x", p, s,
        me.uid[0], me.uid[1], me.uid[2], me.uid[3], me.uid[4], me.uid[5]);
    return true;
  }
  return false;
}

bool VynXelo::devMatchInfoValid(DevType t, DevMatchInfo_t* info) {
  if (info == nullptr) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid parameter.");
    return false;
  }
  unsigned char pa = info->primaryAddress, sa = info->secondaryAddress;
  if (t == XELO16) {
    if (pa < 1 || pa > MAX_MODULES) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid dev address (%d) for XB-16.", pa);
      return false;
    }
    IoDevFields m = snapModule(pa - 1);
    if (!m.inUse) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid module index (%d) for XB-16.", pa - 1);
      return false;
    }
    if (m.mapped && !m.replacing) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid map status for XB-16.");
      return false;
    }
    if (m.moduleType != MODULE_XB16) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid module type (%d) for XB-16.",
                      m.moduleType);
      return false;
    }
    if (memcmp(m.uid, info->uid, 6) != 0) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid uid for XB-16.");
      return false;
    }
    return true;
  }
  if (t != XELO34) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid device type (%d).", int(t));
    return false;
  }
  if (pa < 1 || pa > MAX_MODULES || sa < 1 || sa > MAX_MODULES) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid dev address (%d, %d) for XB-34.", pa, sa);
    return false;
  }
  IoDevFields p = snapModule(pa - 1), s = snapModule(sa - 1);
  if (!p.inUse || !s.inUse) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid module index (%d, %d) for XB-34.",
                    pa - 1, sa - 1);
    return false;
  }
  if ((p.mapped && !p.replacing) || (s.mapped && !s.replacing)) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid map status for XB-34.");
    return false;
  }
  if (p.siblingIndex != sa - 1 || s.siblingIndex != pa - 1) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid sibling index pairs (%d, %d) for XB-34.",
                    p.siblingIndex, s.siblingIndex);
    return false;
  }
  if (p.moduleType != MODULE_XB34_PRIMARY || s.moduleType != MODULE_XB34_SECONDARY) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid module type (%d, %d) for XB-34.",
                    p.moduleType, s.moduleType);
    return false;
  }
  if (memcmp(p.uid, info->uid, 6) != 0 || memcmp(s.uid, info->uid, 6) != 0) {
    xeloLog().error("VynXelo::devMatchInfoValid(): Invalid uid for XB-34.");
    return false;
  }
  return true;
}

int VynXelo::mapDev(DevType t, DevMatchInfo_t* info) {
  if (info == nullptr) {
    xeloLog().error("VynXelo::mapDev(): Invalid paramters.");
    return -1;
  }
  if (!devMatchInfoValid(t, info)) {
    xeloLog().error("VynXelo::mapDev(): Invalid device match information.");
    return -1;
  }
  int pos = -1;
  for (int i = 0; i < MAX_MODULES && pos < 0; ++i) {
    RankedGuard g(xeloDev[i].lock);
    if (!xeloDev[i].inUse && !xeloDev[i].pendingRemap) {
      pos = i;
      xeloDev[i].inUse = true;  // claimed; filled below
    }
  }
  int addrs[2] = {info->primaryAddress, t == XELO34 ? info->secondaryAddress : 0};
  if (pos < 0) {
    for (int a : addrs)
      if (a != 0) resetDevice(uint8_t(a), true);
    xeloLog().trace("Assigned XELO address (%d) for XeloDevice", -1);
    return -1;
  }
  for (int a : addrs) {
    if (a == 0) continue;
    IoDevFields m = snapModule(a - 1);
    pingReq(uint8_t(a), m.uid, m.moduleType);
  }
  {
    XeloDev_t& d = xeloDev[pos];
    RankedGuard g(d.lock);
    d.clear();
    memcpy(d.uid, info->uid, 6);
    d.primaryAddress = info->primaryAddress;
    d.primaryType = t == XELO16 ? MODULE_XB16 : MODULE_XB34_PRIMARY;
    if (t == XELO34) {
      d.secondaryAddress = info->secondaryAddress;
      d.secondaryType = MODULE_XB34_SECONDARY;
    }
    d.devType = t;
    d.deviceIndex = uint8_t(pos + 1);
    d.inUse = true;
  }
  for (int a : addrs) {
    if (a == 0) continue;
    IoDev_t& m = ioDev[a - 1];
    RankedGuard g(m.lock);
    m.syncDelay = true;
    m.syncDelayStart = SysUtil::ticks();
    memset(m.sentUiModes, 0, sizeof(m.sentUiModes));
    memset(m.wantedAo, 0, sizeof(m.wantedAo));
    m.wantedDo = 0;
    m.sentDefaults = DefOutputParam_t{};
    m.mapped = true;
    m.readyToPoll = false;
    m.uiModeDirty = m.outputDirty = m.defOutputDirty = true;
    m.deviceIndex = uint8_t(pos);
  }
  xeloLog().trace("Assigned XELO address (%d) for XeloDevice", pos + 1);
  return pos + 1;
}

int VynXelo::stopDevice(unsigned char devIndex) {
  if (devIndex < 1 || devIndex > MAX_MODULES) return -1;
  XeloDevFields d;
  {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    if (!xeloDev[devIndex - 1].inUse) return -1;
    d = xeloDev[devIndex - 1];
  }
  resetDevice(d.primaryAddress, true);
  if (d.devType == XELO34) resetDevice(d.secondaryAddress, true);
  RankedGuard g(xeloDev[devIndex - 1].lock);
  xeloDev[devIndex - 1].clear();
  return 0;
}

}  // namespace corvane
