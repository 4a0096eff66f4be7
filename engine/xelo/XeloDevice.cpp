/*
 * Keeps one mapped module, or pair of modules, in step with the protocol engine. start() asks for
 * a mapping from the saved slots; each execute() then publishes the unmapped modules of a finished
 * discovery, refreshes DOWN and, while the status is 0, hands over input modes and output
 * defaults. Host writes arrive through changed(): a match maps or replaces the device, and a
 * discovery request bumps a counter all devices share, so that each publishes its list again. The
 * engine's index is not stored but looked up from devAddress, so a match must write that address
 * before the index is used.
 */
#include "xelo/XeloDevice.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "core/App.h"
#include "core/Sys.h"
#include "xelo/XeloLog.h"
#include "xelo/XeloPoints.h"
#include "xelo/XeloService.h"

namespace corvane {

namespace {

// start() accepts this result like 0: the mapping is put off to the next discovery, so the device
// counts as initialized while it may still be down.
constexpr int ERR_DEFERRED = -11;

// DOWN itself is ignored here; the callers use this to avoid adding DOWN to a disabled or faulty
// device.
bool live(int status) { return (status & (XeloDevice::DISABLED | XeloDevice::FAULT)) == 0; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint8_t XeloDevice::discoverCounter = 0;
uint32_t XeloDevice::discoveriesStarted = 0;

XeloDevice* XeloDevice::from(core::Component& c) {
  if (c.isNull()) return nullptr;
  const core::Type& t = c.type();
  return t.is(Xelo16Device::TYPE) || t.is(Xelo34Device::TYPE) ? static_cast<XeloDevice*>(&c) : nullptr;
}

int XeloDevice::engineIndex() const {
  const int address = getDevAddress();
  // The range is checked before the cast, since an address such as 257 would otherwise wrap to 1
  // and find another device.
  if (address < 1 || address > VynXelo::MAX_MODULES) return -1;
  return VynXelo::getDevIndex(static_cast<unsigned char>(address));
}

// ---- UID and version ----------------------------------------------------------

void XeloDevice::initUid(unsigned char* uid) {
  // Zeroed first, so that text of the wrong length leaves an all-zero UID.
  memset(uid, 0, 6);
  const char* text = reinterpret_cast<const char*>(getUid()->data);
  if (getUid()->used == 0 || strlen(text) != UID_TEXT_LENGTH) return;
  int n = 0;
  for (int i = 0; i < UID_TEXT_LENGTH; i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    // n does not advance for a bad pair, so later bytes move up: "01ZZ03040506" gives 01 03 04 05
    // 06 00.
    if (hi < 0 || lo < 0) continue;
    uid[n++] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

void XeloDevice::setUid(unsigned char* uid, unsigned char len) {
  char text[2 * 16 + 1] = {};
  if (len > 16) len = 16;
  // Each call writes two digits and a terminator, which the next pair overwrites.
  for (int i = 0; i < len; ++i) snprintf(text + 2 * i, 3, "%02X", uid[i]);
  setUid(static_cast<const char*>(text));
}

void XeloDevice::initVersion(DevType t, DevMatchInfo_t* info) {
  char text[LEN_SLOT_DEV_VERSION + 32] = {};
  VynXelo::getDevVersion(t, info, text);
  setDevVersion(text);
}

// ---- lifecycle -----------------------------------------------------------------

int XeloDevice::initDevice(XeloDev_t* dev) { return VynXelo::initDevice(dev); }

void XeloDevice::start() {
  initialized_ = false;
  // With this cleared, the first scan that finds discovery completed publishes a list, even when
  // that discovery ended before the start.
  lastDiscoverFinished_ = false;
  discoveriesSeen_ = discoveriesStarted;
  memset(uiModes_, 0, sizeof uiModes_);
  unsigned char uid[6];
  initUid(uid);
  int r = -1;
  // Without a running (or paused) engine there is nothing to map to.
  if (!VynXelo::isStopped()) {
    XeloDev_t dev;
    dev.clear();
    memcpy(dev.uid, uid, sizeof uid);
    dev.devType = devType_;
    const int index = engineIndex();
    // 255 stands for "no index known", when devAddress leads to no device in the engine.
    dev.deviceIndex = index > 0 ? static_cast<uint8_t>(index) : 255;
    loadAddresses(dev);
    r = initDevice(&dev);
  }
  if (r == 0 || r == ERR_DEFERRED) {
    initialized_ = true;
    updateStatus();
    return;
  }
  // Unmapped: the uid slot shows what was made of it.
  char normal[2 * 6 + 1];
  for (int i = 0; i < 6; ++i) snprintf(normal + 2 * i, 3, "%02X", uid[i]);
  // The slot is rewritten just when it differs from the parsed form: "0a1b2c3d4e5f" becomes upper
  // case, and text of the wrong length becomes twelve zeros.
  if (strcmp(normal, reinterpret_cast<const char*>(getUid()->data)) != 0 || getUid()->used == 0) {
    setUid(uid, 6);
  }
}

void XeloDevice::stop() {
  for (uint16_t cid = firstChildId; cid != NO_ID;) {
    core::Component& c = core::Sys::app.lookupRef(cid);
    if (c.isNull()) break;
    // Output points are stopped first, while the engine still holds the device's record;
    // stopDevice below frees it.
    if (c.type().is(XeloAnalogOutput::TYPE) || c.type().is(XeloDigitalOutput::TYPE)) {
      static_cast<XeloPoint&>(c).stopPoint();
    }
    cid = c.nextSiblingId;
  }
  const int index = engineIndex();
  if (initialized_ && index > 0) VynXelo::stopDevice(static_cast<unsigned char>(index));
  initialized_ = false;
}

// ---- status and match list ------------------------------------------------------

void XeloDevice::updateStatus() {
  const int st = getStatus();
  bool ok = false;
  const int index = engineIndex();
  // DOWN is the one bit changed here. With the modules online, 0x05 (DISABLED and DOWN) becomes
  // 0x01; with them offline, 0x02 (FAULT) stays as it is.
  if (initialized_ && index > 0 && VynXelo::getDeviceStatus(index, &ok) == 0 && ok) {
    if (st & DOWN) {
      setStatus(st & ~DOWN);
      emptyMatchList();
    }
  } else if (live(st)) {
    setStatus(st | DOWN);
  }
}

void XeloDevice::updateMatchList() {
  if (!VynXelo::isRunning()) return;
  const bool finished = VynXelo::discoverCompleted();
  // The first test catches a discovery seen running on an earlier scan. The counter catches one
  // that started and ended between two scans, when `finished` never appeared false.
  const bool publish = finished && (!lastDiscoverFinished_ || discoveriesSeen_ != discoveriesStarted);
  lastDiscoverFinished_ = finished;
  if (!publish) return;
  // Marked as seen before the list is fetched, so a failed fetch is not retried until another
  // discovery.
  discoveriesSeen_ = discoveriesStarted;
  DevMatchInfo_t list[MAX_MATCH_ENTRIES];
  unsigned char count = 0;
  if (VynXelo::getUnmappedDevInfo(devType_, &count, list) != 0) return;
  if (count > MAX_MATCH_ENTRIES) count = MAX_MATCH_ENTRIES;
  uint8_t bytes[1 + sizeof(DevMatchInfo_t) * MAX_MATCH_ENTRIES];
  // The leading number makes successive lists differ even when they hold the same modules. The
  // 12-byte records follow it, so three modules give 37 bytes.
  bytes[0] = ++discoverCounter;
  memcpy(bytes + 1, list, sizeof(DevMatchInfo_t) * count);
  setMatchList(bytes, 1 + static_cast<int>(sizeof(DevMatchInfo_t)) * count);
}

void XeloDevice::emptyMatchList() {
  static const uint8_t none = 0;
  setMatchList(&none, 0);
}

void XeloDevice::propagateStatus(unsigned short firstChild) {
  const int status = getStatus();
  for (uint16_t cid = firstChild; cid != NO_ID;) {
    core::Component& c = core::Sys::app.lookupRef(cid);
    if (c.isNull()) break;
    if (XeloPoint* p = XeloPoint::from(c)) p->propagateStatus(status);
    cid = c.nextSiblingId;
  }
}

// ---- execution ---------------------------------------------------------------------

void XeloDevice::execute() {
  // The list comes before the status, so a device that comes up in the same scan ends with an
  // empty list rather than a fresh one.
  updateMatchList();
  updateStatus();
  if (getStatus() != 0) return;
  handOverModes();
  handOverDefaults();
}

namespace {

// A child point that takes part in the modes and defaults: neither in
// fault, down nor overridden.
bool contributes(const XeloPoint& p) {
  return (p.getStatus() & (XeloPoint::FAULT | XeloPoint::DOWN | XeloPoint::OVERRIDDEN)) == 0;
}

}  // namespace

void XeloDevice::handOverModes() {
  unsigned char modes[16];
  memset(modes, UI_MODE_DEFAULT, sizeof modes);
  for (uint16_t cid = firstChildId; cid != NO_ID;) {
    core::Component& c = core::Sys::app.lookupRef(cid);
    if (c.isNull()) break;
    // Advanced before the `continue` statements below, which would otherwise loop on the same
    // child forever.
    cid = c.nextSiblingId;
    XeloPoint* p = XeloPoint::from(c);
    if (p == nullptr || !contributes(*p)) continue;
    const int index = p->getPointIndex();
    const core::Type& t = c.type();
    int mode;
    if (t.is(XeloAnalogInput::TYPE) && isAIIndexValid(index)) mode = static_cast<XeloAnalogInput&>(c).getMode();
    else if (t.is(XeloDigitalInput::TYPE) && isDIIndexValid(index)) mode = static_cast<XeloDigitalInput&>(c).getMode();
    else if (t.is(XeloCounter::TYPE) && isAIIndexValid(index)) mode = UI_MODE_DIGITAL;
    else continue;
    // Terminals without a contributing child keep the default mode; when two children name the
    // same terminal, the later one wins.
    modes[index - 1] = static_cast<unsigned char>(mode);
  }
  const size_t n = static_cast<size_t>(uiCount());
  if (memcmp(modes, uiModes_, n) == 0) return;
  const int index = engineIndex();
  // The modes are remembered only once the engine accepts them, so a refused call is repeated on
  // the next scan.
  if (index > 0 && VynXelo::setUiMode(static_cast<unsigned char>(index), modes) == 0) memcpy(uiModes_, modes, n);
}

void XeloDevice::handOverDefaults() {
  const int index = engineIndex();
  const unsigned char devIndex = index > 0 ? static_cast<unsigned char>(index) : 0;
  DefOutputParam_t current[2] = {};
  // The comparison is with what the engine holds now, not with a local copy, so a change on the
  // engine's side is also corrected on the next scan.
  const int r = devType_ == XELO34 ? VynXelo::getDefaultOutputParam(devIndex, &current[0], &current[1])
                                   : VynXelo::getDefaultOutputParam(devIndex, &current[0]);
  if (r != 0) {
    xeloLog().trace("Failed to get default output parmameter for device (%d).", index);
    return;
  }
  // Outputs without a contributing child keep a default of zero; without the service, the enables
  // and timeouts stay zero too.
  DefOutputParam_t wanted[2] = {};
  auto* service = static_cast<XeloService*>(core::Sys::app.lookupService(XeloService::TYPE));
  if (service != nullptr) {
    setCommLossTimeout(service->getCommLossTimeout());
    setStartupTimeout(service->getStartupTimeout());
    for (DefOutputParam_t& w : wanted) {
      w.enableCommLossDefaults = getEnableCommLossDefaults() ? 1 : 0;
      w.enableStartupDefaults = getEnableStartupDefaults() ? 1 : 0;
      w.commLossTimeout = static_cast<int16_t>(service->getCommLossTimeout());
      w.startupTimeout = static_cast<int16_t>(service->getStartupTimeout());
    }
  }
  // On an XB-34, analog outputs 1-4 and digital outputs 1-5 are the
  // primary module's, the others the secondary's.
  const int aoPerModule = 4;
  const int doPerModule = devType_ == XELO34 ? 5 : 4;
  for (uint16_t cid = firstChildId; cid != NO_ID;) {
    core::Component& c = core::Sys::app.lookupRef(cid);
    if (c.isNull()) break;
    cid = c.nextSiblingId;
    XeloPoint* p = XeloPoint::from(c);
    if (p == nullptr || !contributes(*p)) continue;
    const int i = p->getPointIndex();
    if (c.type().is(XeloAnalogOutput::TYPE) && isAOIndexValid(i)) {
      // Point indexes start at 1. Analog output 6 of an XB-34 gives set 1, element 1: the
      // secondary module's second output.
      const int set = (i - 1) / aoPerModule;
      wanted[set].aoDefaults[(i - 1) % aoPerModule] =
          static_cast<float>(static_cast<XeloAnalogOutput&>(c).getDefaultValue());
    } else if (c.type().is(XeloDigitalOutput::TYPE) && isDOIndexValid(i)) {
      const int set = (i - 1) / doPerModule;
      // Digital output 7 of an XB-34 falls in set 1 with bit 1, mask 0x02; output 4 of an XB-16
      // falls in set 0 with mask 0x08.
      const uint8_t bit = static_cast<uint8_t>(1u << ((i - 1) % doPerModule));
      if (static_cast<XeloDigitalOutput&>(c).getDefaultValue()) wanted[set].doDefaults |= bit;
      else wanted[set].doDefaults &= static_cast<uint8_t>(~bit);
    }
  }
  if (devType_ == XELO34) {
    // A difference in either module's set sends both.
    if (!(wanted[0] == current[0]) || !(wanted[1] == current[1])) {
      VynXelo::setDefaultOutputParam(devIndex, &wanted[0], &wanted[1]);
    }
  } else if (!(wanted[0] == current[0])) {
    VynXelo::setDefaultOutputParam(devIndex, &wanted[0]);
  }
}

// ---- requests from the host -------------------------------------------------------

void XeloDevice::changed(const core::Slot& s) {
  if (&s == &SLOT_STATUS) {
    propagateStatus(firstChildId);
    return;
  }
  // Slot values restored during loading must not act as host requests. Status changes are handled
  // above this test, so they still reach the points.
  if (core::Sys::app.loading) return;
  if (&s == &SLOT_MATCH_INFO) matchRequest();
  else if (&s == &SLOT_DISCOVER_REQ) discoverRequest();
}

void XeloDevice::matchRequest() {
  const int index = engineIndex();
  if (getStatus() == 0 && initialized_) {
    xeloLog().message("XeloDevice (%d) is already mapped and currently online, match action is ignored.", index);
    return;
  }
  const core::buf_t* b = getMatchInfo();
  DevMatchInfo_t info;
  DevMatchInfo_t* given = nullptr;
  if (b->used >= static_cast<int>(sizeof info)) {
    memcpy(&info, b->data, sizeof info);
    given = &info;
  }
  // A buffer of 13 bytes or fewer has no action byte and counts as action 0, a map or replace
  // request.
  const int action = b->used > MATCH_ACTION_BYTE ? b->data[MATCH_ACTION_BYTE] : 0;
  if (action == MATCH_ACTION_WINK) {
    VynXelo::doWink(devType_, given);
    return;
  }
  if (initialized_) {
    // A mapped device that is disabled or in fault but not down gets past the first check and is
    // left alone here.
    if ((getStatus() & DOWN) == 0) return;
    if (VynXelo::replaceDevice(index, given) != 0) {
      xeloLog().error("Failed to replace XeloDevice (%d).", index);
      return;
    }
    setUid(info.uid, 6);
  } else {
    const int mapped = VynXelo::mapDev(devType_, given);
    if (mapped <= 0) return;
    initialized_ = true;
    storeAddresses(info);
    setUid(info.uid, 6);
    // engineIndex() finds the new record through this address, so it must be set before
    // updateStatus() below. A replacement leaves the address slots as they were.
    setDevAddress(info.primaryAddress);
  }
  updateStatus();
  initVersion(devType_, &info);
}

void XeloDevice::discoverRequest() {
  const int index = engineIndex();
  // Index 0 asks for a plain discovery; a mapped device passes its own index to start a
  // replacement.
  const unsigned char devIndex = initialized_ && index > 0 ? static_cast<unsigned char>(index) : 0;
  // Every device publishes its list again at the end of this discovery,
  // however quickly it ends.
  if (VynXelo::discoverAction(devIndex) == 0) ++discoveriesStarted;
}

// ---- actions ------------------------------------------------------------------------

void XeloDevice::doWink() {
  if (!initialized_ || (getStatus() & DOWN) != 0) {
    xeloLog().message("XeloDevice::doWink(): Device is not matched or its status is down, wink action is ignored.");
    return;
  }
  VynXelo::doWink(static_cast<unsigned char>(engineIndex()));
}

void XeloDevice::doPing() {
  if (!initialized_) {
    xeloLog().message("XeloDevice::doPing(): Device is not matched, ping action is ignored.");
    return;
  }
  const int index = engineIndex();
  const int st = getStatus();
  if (index > 0 && VynXelo::doPing(static_cast<unsigned char>(index))) {
    // The ping's answer shows at once, but the next execute() sets DOWN again if the engine does
    // not report the device as online.
    setStatus(st & ~DOWN);
    xeloLog().message("XeloDevice: ping is successful");
  } else {
    if (live(st)) setStatus(st | DOWN);
    xeloLog().error("XeloDevice: ping failed");
  }
}

void XeloDevice::invokeVoid(const core::Slot& s) {
  if (&s == &SLOT_WINK) doWink();
  else if (&s == &SLOT_PING) doPing();
  else core::Component::invokeVoid(s);
}

// ---- models ---------------------------------------------------------------------------

void Xelo16Device::loadAddresses(XeloDev_t& dev) const {
  // An XB-16 has one module, so the secondary address stays as start() cleared it.
  dev.primaryAddress = static_cast<uint8_t>(getModuleAddr());
}

void Xelo16Device::storeAddresses(const DevMatchInfo_t& info) { setModuleAddr(info.primaryAddress); }

void Xelo34Device::loadAddresses(XeloDev_t& dev) const {
  dev.primaryAddress = static_cast<uint8_t>(getPrimaryModuleAddr());
  dev.secondaryAddress = static_cast<uint8_t>(getSecondaryModuleAddr());
}

void Xelo34Device::storeAddresses(const DevMatchInfo_t& info) {
  setPrimaryModuleAddr(info.primaryAddress);
  setSecondaryModuleAddr(info.secondaryAddress);
}

}  // namespace corvane
