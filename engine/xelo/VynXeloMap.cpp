// The module table and the device table: recording modules, pairing
// XB-34 halves, mapping modules to devices (from a match list, at start
// from a device's saved addresses, or to complete a replacement), the
// match lists, and freeing devices.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "base/SysUtil.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"
#include "xelo/XeloLog.h"

namespace corvane {

using namespace xstate;

// Records a module at its 1-based address and returns its zero-based row, or -1. Both a discovery
// and initDevice() come through here, the latter before the module has answered a ping.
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
  // A row held for a replacement takes just the new UID. Its type, mapping and device position are
  // kept, because the device still owns the row until replaceDevice() completes.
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
      // 255 means no sibling. The link to the former half is dropped before a new one is searched.
      RankedGuard g(ioDev[row].lock);
      ioDev[row].siblingIndex = 255;
    }
    // Has to follow the storing of UID and type, which the search reads from the table. Of two
    // halves, the one recorded second makes the link for both.
    if (half) findXelo34Sibling(uint8_t(row));
  }
  setOnline(uint8_t(row), true, true);
  {
    // Recording is not a return from silence: no synchronisation delay.
    RankedGuard g(ioDev[row].lock);
    ioDev[row].syncDelay = false;
  }
  RankedGuard d(ioData[row].lock);
  // Readings left by an earlier module at this address must not be returned for the new one.
  ioData[row].clear();
  return row;
}

// The two halves of an XB-34 report the same UID, which is what pairs them. Returns false when the
// other half is not recorded yet, a normal result for the first half.
bool VynXelo::findXelo34Sibling(unsigned char row) {
  if (row >= MAX_MODULES) return false;
  IoDevFields me = snapModule(row);
  for (int i = 0; i < MAX_MODULES; ++i) {
    if (i == row) continue;
    IoDevFields o = snapModule(i);
    bool half = o.moduleType == MODULE_XB34_PRIMARY || o.moduleType == MODULE_XB34_SECONDARY;
    // A half held for a replacement pairs with the new half that takes
    // the other replaced address.
    if (!half || !o.inUse || (o.mapped && !o.replacing) || memcmp(o.uid, me.uid, 6) != 0)
      continue;
    {
      // The two rows are locked one after the other, not nested, so a reader may briefly see the
      // link from one side. devMatchInfoValid() and getUnmappedDevInfo() therefore check both
      // directions.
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

// Checks a match entry against the table as it is now, since the entry may come from an older
// list. The address range is tested first because the address then selects the row.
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
    // A module that already has a device is accepted if it is held for a replacement; otherwise a
    // replacement could not be mapped.
    if (m.mapped && !m.replacing) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid map status for XB-16.");
      return false;
    }
    if (m.moduleType != MODULE_XB16) {
      xeloLog().error("VynXelo::devMatchInfoValid(): Invalid module type (%d) for XB-16.",
                      m.moduleType);
      return false;
    }
    // Catches an address that has passed to another module since the entry was made.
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
  // Sibling indexes are zero-based rows and addresses start at 1: for the pair (3, 4) the primary
  // must hold 3 and the secondary 2.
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

// With -1 there is no preferred record, so a new device takes the first free one.
int VynXelo::mapDev(DevType t, DevMatchInfo_t* info) { return remapInto(t, info, -1); }

// Maps the module or pair in info to a device record and returns its 1-based number, or -1. A
// record is chosen in this order: the one being replaced, the preferred position, then the first
// free one.
int remapInto(DevType t, DevMatchInfo_t* info, int preferred) {
  using X = VynXelo;
  if (info == nullptr) {
    xeloLog().error("VynXelo::mapDev(): Invalid paramters.");
    return -1;
  }
  if (!X::devMatchInfoValid(t, info)) {
    xeloLog().error("VynXelo::mapDev(): Invalid device match information.");
    return -1;
  }
  // The replaced device's record goes to the module(s) that took its
  // addresses; any other device gets a free record.
  int replaced = -1;
  {
    RankedGuard g(X::devReplaceInfo.lock);
    const DevReplaceInfo_t& r = X::devReplaceInfo;
    // Type and primary address must both match, so mapping some other module while a replacement
    // is pending does not overwrite the replaced device.
    if (r.deviceIndex != 0 && r.savedDevice.devType == t &&
        r.savedDevice.primaryAddress == info->primaryAddress)
      replaced = r.deviceIndex - 1;
  }
  int pos = -1;
  if (replaced >= 0) {
    RankedGuard g(X::xeloDev[replaced].lock);
    // If the replaced device has been freed meanwhile, pos stays -1 and the search below is
    // skipped, so mapDev() fails instead of giving the replacement a different number.
    if (X::xeloDev[replaced].inUse) pos = replaced;
  }
  if (pos < 0 && preferred >= 0 && preferred < X::MAX_MODULES) {
    RankedGuard g(X::xeloDev[preferred].lock);
    // finishDiscovery() clears pendingRemap before it calls here, otherwise the device could not
    // return to its own position.
    if (!X::xeloDev[preferred].inUse && !X::xeloDev[preferred].pendingRemap) {
      pos = preferred;
      X::xeloDev[preferred].inUse = true;  // claimed; filled below
    }
  }
  for (int i = 0; i < X::MAX_MODULES && pos < 0 && replaced < 0; ++i) {
    RankedGuard g(X::xeloDev[i].lock);
    // Records waiting for a re-mapping are kept for their devices.
    if (!X::xeloDev[i].inUse && !X::xeloDev[i].pendingRemap) {
      pos = i;
      X::xeloDev[i].inUse = true;  // claimed; filled below
    }
  }
  // Address 0 stands for no second module and is skipped in the loops below.
  int addrs[2] = {info->primaryAddress, t == XELO34 ? info->secondaryAddress : 0};
  if (pos < 0) {
    // With no record available the modules are reset rather than left half mapped.
    for (int a : addrs)
      if (a != 0) X::resetDevice(uint8_t(a), true);
    xeloLog().trace("Assigned XELO address (%d) for XeloDevice", -1);
    return -1;
  }
  for (int a : addrs) {
    if (a == 0) continue;
    IoDevFields m = snapModule(a - 1);
    // The result is not used: a module that does not answer is mapped all the same.
    X::pingReq(uint8_t(a), m.uid, m.moduleType);
  }
  {
    XeloDev_t& d = X::xeloDev[pos];
    RankedGuard g(d.lock);
    // Clearing also drops input modes and default outputs, which is why replaceDevice() writes
    // them back after mapping. inUse is set again under the same lock, so the claim made above is
    // not visibly lost.
    d.clear();
    memcpy(d.uid, info->uid, 6);
    d.primaryAddress = info->primaryAddress;
    d.primaryType = t == XELO16 ? MODULE_XB16 : MODULE_XB34_PRIMARY;
    if (t == XELO34) {
      d.secondaryAddress = info->secondaryAddress;
      d.secondaryType = MODULE_XB34_SECONDARY;
    }
    d.devType = t;
    // The device record holds the 1-based number, while the module rows below hold the zero-based
    // position: pos 4 is stored as 5 here and as 4 there.
    d.deviceIndex = uint8_t(pos + 1);
    d.inUse = true;
  }
  for (int a : addrs) {
    if (a == 0) continue;
    IoDev_t& m = X::ioDev[a - 1];
    RankedGuard g(m.lock);
    m.syncDelay = true;
    m.syncDelayStart = SysUtil::ticks();
    memset(m.sentUiModes, 0, sizeof(m.sentUiModes));
    memset(m.wantedAo, 0, sizeof(m.wantedAo));
    m.wantedDo = 0;
    m.sentDefaults = DefOutputParam_t{};
    m.mapped = true;
    m.readyToPoll = false;
    // The last sent state is reset above and all three flags are set, so modes, outputs and
    // default outputs are sent in full, even where the wanted values are zero.
    m.uiModeDirty = m.outputDirty = m.defOutputDirty = true;
    m.deviceIndex = uint8_t(pos);
  }
  xeloLog().trace("Assigned XELO address (%d) for XeloDevice", pos + 1);
  return pos + 1;
}

// Maps a device at start from its saved addresses. Returns 0 when mapped, -11 when kept for
// re-mapping after a discovery, -7 when no record was free to keep it, -10 without a UID, -12 when
// a module is taken or mapping fails, and -1 otherwise.
int VynXelo::initDevice(XeloDev_t* dev) {
  if (dev == nullptr || isStopped()) return -1;
  XeloDevFields want;
  {
    RankedGuard g(dev->lock);
    // Marks the caller's record as unmapped until the mapped copy replaces it on success.
    dev->deviceIndex = 255;
    want = *dev;
  }
  static const unsigned char NO_UID[6] = {};
  if (memcmp(want.uid, NO_UID, 6) == 0) return -10;
  bool pair = want.devType == XELO34;
  if (want.devType != XELO16 && !pair) return -1;
  uint8_t addrs[2] = {want.primaryAddress, uint8_t(pair ? want.secondaryAddress : 0)};
  uint8_t types[2] = {uint8_t(pair ? MODULE_XB34_PRIMARY : MODULE_XB16), MODULE_XB34_SECONDARY};
  int n = pair ? 2 : 1;
  // Both addresses are checked before either is recorded, so a refusal leaves the module table
  // unchanged.
  for (int i = 0; i < n; ++i) {
    if (addrs[i] < 1 || addrs[i] > MAX_MODULES || (pair && addrs[0] == addrs[1])) return -1;
    // A module another device owns stays with it.
    IoDevFields m = snapModule(addrs[i] - 1);
    if (m.mapped) return -12;
  }
  // Comes before the mapping because devMatchInfoValid() expects recorded rows and, for a pair,
  // the sibling links made by the second insert.
  for (int i = 0; i < n; ++i)
    if (insertIoDev(want.uid, addrs[i], types[i]) < 0) return -1;
  bool pingFailed = false;
  // Once a re-mapping is pending, the saved addresses are no longer tried and the device goes
  // straight to the deferred path.
  if (!needRemap.load()) {
    bool reached = true;
    // Both halves are pinged even if the first fails; one failure is enough to defer the pair.
    for (int i = 0; i < n; ++i)
      if (pingReq(addrs[i], want.uid, types[i]) != 0) reached = false;
    if (reached) {
      DevMatchInfo_t info{};
      info.primaryAddress = addrs[0];
      info.secondaryAddress = pair ? addrs[1] : 255;
      memcpy(info.uid, want.uid, 6);
      int index = mapDev(DevType(want.devType), &info);
      if (index < 1) return -12;
      XeloDevFields mapped;
      {
        RankedGuard g(xeloDev[index - 1].lock);
        mapped = xeloDev[index - 1];
      }
      RankedGuard g(dev->lock);
      // The cast copies the plain fields and leaves the lock of the caller's record alone.
      static_cast<XeloDevFields&>(*dev) = mapped;
      return 0;
    }
    pingFailed = true;
    xeloLog().warning("Device logical address may have changed.");
  }
  bool deferred = false;
  // Keeps the wanted device in a free record, from which finishDiscovery() maps it again at the
  // same position.
  for (int pos = 0; pos < MAX_MODULES && !deferred; ++pos) {
    RankedGuard g(xeloDev[pos].lock);
    XeloDev_t& d = xeloDev[pos];
    if (d.inUse || d.pendingRemap) continue;
    static_cast<XeloDevFields&>(d) = want;
    // The copy may carry inUse from the caller. The record is reserved by pendingRemap instead,
    // which remapInto() respects when it looks for a free one.
    d.inUse = false;
    d.pendingRemap = true;
    deferred = true;
  }
  if (pingFailed || deferred) {
    // Set after the copy is kept, so that a discovery ending meanwhile
    // leaves the flag for the discovery queued here.
    needRemap.store(true);
    // A discovery already running maps the device again at its end.
    if (discoverFinished.exchange(false)) {
      xeloLog().trace("Sending out a new DISCOVER message.");
      // Nothing will run if queueing failed, so the flag is put back; otherwise discoverAction()
      // would keep refusing.
      if (!queueDiscoverTrigger()) discoverFinished.store(true);
    }
  }
  return deferred ? -11 : -7;
}

int VynXelo::stopDevice(unsigned char devIndex) {
  if (devIndex < 1 || devIndex > MAX_MODULES) return -1;
  XeloDevFields d;
  {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    if (!xeloDev[devIndex - 1].inUse) return -1;
    d = xeloDev[devIndex - 1];
  }
  {
    // A replacement of a device that is gone has nothing to hand over.
    RankedGuard g(devReplaceInfo.lock);
    if (devReplaceInfo.deviceIndex == devIndex) devReplaceInfo.clear();
  }
  // The modules are reset while the record is still in use, so no new device can claim it while
  // they still refer to it.
  resetDevice(d.primaryAddress, true);
  if (d.devType == XELO34) resetDevice(d.secondaryAddress, true);
  RankedGuard g(xeloDev[devIndex - 1].lock);
  xeloDev[devIndex - 1].clear();
  return 0;
}

// Lists what can be mapped as type t. The list needs room for MAX_MODULES entries, since each
// XB-16 takes one.
int VynXelo::getUnmappedDevInfo(DevType t, unsigned char* count, DevMatchInfo_t* list) {
  if (!isRunning() || count == nullptr || list == nullptr) return -1;
  *count = 0;
  bool targetFound;
  uint8_t replacedPrimary;
  {
    RankedGuard g(devReplaceInfo.lock);
    targetFound = devReplaceInfo.deviceIndex != 0 && devReplaceInfo.targetFound;
    replacedPrimary = devReplaceInfo.savedDevice.primaryAddress;
  }
  IoDevFields rows[MAX_MODULES];
  for (int i = 0; i < MAX_MODULES; ++i) rows[i] = snapModule(i);
  // A module held for a replacement is listed once getModuleAddr() has found its successor; before
  // that the row still stands for the old module.
  auto listable = [&](const IoDevFields& m) {
    return m.inUse && (!m.mapped || (m.replacing && targetFound));
  };
  int n = 0;
  for (int i = 0; i < MAX_MODULES; ++i) {
    const IoDevFields& m = rows[i];
    if (!listable(m)) continue;
    DevMatchInfo_t e{};
    if (t == XELO16) {
      if (m.moduleType != MODULE_XB16) continue;
      e.primaryAddress = uint8_t(i + 1);
      e.secondaryAddress = 255;
      e.primaryMajor = m.versionMajor;
      e.primaryMinor = m.versionMinor;
    } else if (t == XELO34) {
      if (m.moduleType != MODULE_XB34_PRIMARY && m.moduleType != MODULE_XB34_SECONDARY) continue;
      int s = m.siblingIndex;
      // The test s < i lists a pair once, at its lower row: siblings in rows 2 and 5 are added at
      // 2 and skipped at 5. The links must also agree in both directions and the types differ.
      if (s >= MAX_MODULES || s < i || rows[s].siblingIndex != i || !listable(rows[s]) ||
          rows[s].moduleType == m.moduleType ||
          (rows[s].moduleType != MODULE_XB34_PRIMARY && rows[s].moduleType != MODULE_XB34_SECONDARY))
        continue;
      // Either half may have the lower row, so the type decides which is primary.
      int p = m.moduleType == MODULE_XB34_PRIMARY ? i : s, q = p == i ? s : i;
      e.primaryAddress = uint8_t(p + 1);
      e.secondaryAddress = uint8_t(q + 1);
      e.primaryMajor = rows[p].versionMajor;
      e.primaryMinor = rows[p].versionMinor;
      e.secondaryMajor = rows[q].versionMajor;
      e.secondaryMinor = rows[q].versionMinor;
    } else {
      continue;
    }
    memcpy(e.uid, m.uid, 6);
    list[n++] = e;
  }
  // Ordering by UID keeps the list steady when modules get other addresses in a later discovery.
  if (n >= 2)
    std::stable_sort(list, list + n, [](const DevMatchInfo_t& a, const DevMatchInfo_t& b) {
      return memcmp(a.uid, b.uid, 6) < 0;
    });
  // The replacement candidate is moved to the front. It is a swap, so the former first entry lands
  // in its place and the rest may no longer be strictly in UID order.
  if (targetFound) {
    for (int i = 1; i < n; ++i) {
      if (list[i].primaryAddress != replacedPrimary) continue;
      std::swap(list[0], list[i]);
      break;
    }
  }
  *count = uint8_t(n);
  return 0;
}

// Completes a replacement begun by discoverAction(): the new module or pair takes over the device
// number, input modes, default outputs and wanted outputs of the old one.
int VynXelo::replaceDevice(int devIndex, DevMatchInfo_t* info) {
  bool inUse = false;
  if (devIndex >= 1 && devIndex <= MAX_MODULES) {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    inUse = xeloDev[devIndex - 1].inUse;
  }
  DevReplaceFields r;
  {
    RankedGuard g(devReplaceInfo.lock);
    r = devReplaceInfo;
  }
  // Only the device whose replacement is pending can be completed.
  if (!inUse || r.deviceIndex != devIndex) {
    xeloLog().error("VynXelo::replaceDevice(): Invalid device address %d", devIndex);
    return -1;
  }
  if (info == nullptr) {
    xeloLog().error("VynXelo::replaceDevice(): Invalid paramters.");
    return -1;
  }
  const XeloDevFields& old = r.savedDevice;
  bool pair = old.devType == XELO34;
  // getModuleAddr() gives the successor the old address, so a different address means another
  // module was picked.
  if (!pair && info->primaryAddress != old.primaryAddress) {
    xeloLog().error(
        "VynXelo::replaceDevice(): XB-16 Module address (%d) is not the same as the replaced one "
        "(%d)",
        info->primaryAddress, old.primaryAddress);
    return -1;
  }
  if (pair && (info->primaryAddress != old.primaryAddress ||
               info->secondaryAddress != old.secondaryAddress)) {
    xeloLog().error(
        "VynXelo::replaceDevice(): XB-34 Module address (%d,%d) is not the same as the replaced "
        "one (%d,%d)",
        info->primaryAddress, info->secondaryAddress, old.primaryAddress, old.secondaryAddress);
    return -1;
  }
  // devReplaceInfo must still be set here, as remapInto() uses it to find the old record.
  if (mapDev(DevType(old.devType), info) != devIndex) return -1;
  {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    // Restores from the saved copy what remapInto() has just cleared; the dirty flags it set make
    // the next refresh send these values.
    memcpy(xeloDev[devIndex - 1].uiModes, old.uiModes, sizeof(old.uiModes));
    memcpy(xeloDev[devIndex - 1].defaults, old.defaults, sizeof(old.defaults));
  }
  const IoDevFields* saved[2] = {&r.savedPrimary, &r.savedSecondary};
  uint8_t addrs[2] = {old.primaryAddress, uint8_t(pair ? old.secondaryAddress : 0)};
  for (int i = 0; i < (pair ? 2 : 1); ++i) {
    IoDev_t& m = ioDev[addrs[i] - 1];
    RankedGuard g(m.lock);
    // Taken from the state saved when the replacement began, since mapping set the wanted outputs
    // to zero.
    m.wantedDo = saved[i]->wantedDo;
    memcpy(m.wantedAo, saved[i]->wantedAo, sizeof(m.wantedAo));
    // Ends the hold; from now on the module counts as mapped and is no longer offered.
    m.replacing = false;
  }
  RankedGuard g(devReplaceInfo.lock);
  devReplaceInfo.clear();
  return 0;
}

// Writes "1.2" for a single module or "1.2;1.3" for a pair. The caller's text buffer must hold 32
// bytes.
void VynXelo::getDevVersion(DevType t, DevMatchInfo_t* info, char* text) {
  if (info == nullptr || text == nullptr) {
    xeloLog().error("VynXelo::getDevVersion(): Invalid paramters.");
    return;
  }
  char primary[8], secondary[8];
  snprintf(primary, sizeof(primary), "%u.%u", info->primaryMajor, info->primaryMinor);
  if (t != XELO34) {
    snprintf(text, 32, "%s", primary);
    return;
  }
  snprintf(secondary, sizeof(secondary), "%u.%u", info->secondaryMajor, info->secondaryMinor);
  snprintf(text, 32, "%s;%s", primary, secondary);
}

void VynXelo::doWink(DevType t, DevMatchInfo_t* info) {
  if (info == nullptr) {
    xeloLog().error("VynXelo::doWink(): Invalid paramters (NULL Pointer).");
    return;
  }
  if (!devMatchInfoValid(t, info)) {
    xeloLog().error("VynXelo::doWink(): Invalid device match information.");
    return;
  }
  // For a pair it is the primary that winks. The address is turned into a zero-based row.
  if (isRunning()) setDevWinking(uint8_t(info->primaryAddress - 1), true);
}

// Writes 12 digits and the terminator, so text must hold 13 bytes. The two callers differ in
// letter case: upper for uidText(), lower for traces.
static void hexText(const unsigned char* uid, char* text, const char* format) {
  snprintf(text, 13, format, uid[0], uid[1], uid[2], uid[3], uid[4], uid[5]);
}

void VynXelo::uidText(const unsigned char* uid, char* text) {
  hexText(uid, text, "%02X%02X%02X%02X%02X%02X");
}

void VynXelo::uidTraceText(const unsigned char* uid, char* text) {
  hexText(uid, text, "%02x%02x%02x%02x%02x%02x");
}

}  // namespace corvane
