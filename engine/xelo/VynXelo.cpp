// The protocol engine: lifecycle, request path, threads, keep-alive,
// wink, ping and reset. Discovery is in VynXeloDiscover.cpp, the module
// and device tables in VynXeloMap.cpp, the I/O exchange in VynXeloIo.cpp.
#include "xelo/VynXelo.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/SysUtil.h"
#include "xelo/ResApi.h"
#include "xelo/VynXeloState.h"
#include "xelo/XeloLog.h"

namespace corvane {

// ioDev and ioData share an index: row r belongs to the module with logical address r + 1, so
// address 1 is row 0 and address 16 is row 15. xeloDev is indexed by device number minus 1, which
// is independent of the module addresses stored in the record.
IoDev_t VynXelo::ioDev[MAX_MODULES];
IoData_t VynXelo::ioData[MAX_MODULES];
XeloDev_t VynXelo::xeloDev[MAX_MODULES];

namespace xstate {
std::atomic<int> runningStatus{SERVICE_STOPPED};
std::atomic<bool> discoverFinished{true};
std::atomic<bool> stopRequested{false};
MsgQ mqd = nullptr;
std::atomic<int> driverLostWhy{0};
}  // namespace xstate

using namespace xstate;

namespace {

constexpr int64_t MS = 1'000'000;
pthread_t cmdTid;
pthread_t recvTid;
bool threadsStarted = false;
int64_t lastPingTime = -1;  // seconds of the tick clock; command thread only
std::mutex spacingMu;       // lastRequestMs of every record; held alone
// What start was given, for asking a lost driver whether it answers again.
signed char startPort[34];
unsigned int startBaud = 0;
unsigned char startTrunk = 0;
int64_t lastProbeNs = 0;    // command thread only
constexpr int64_t PROBE_INTERVAL_NS = 1000 * 1'000'000LL;

const char* lossText(int why) {
  switch (why) {
    case ETIMEDOUT: return "does not answer";
    case ECONNREFUSED:
    case ENOENT: return "is not running";
    case EPROTO: return "answers out of form";
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN: return "connection broke";
    default: return nullptr;
  }
}

void setStatusLogged(ServiceRunningStatus s) {
  runningStatus.store(s);
  if (s == SERVICE_RUNNING) xeloLog().message("XELO Service starts running!");
  else if (s == SERVICE_PAUSED) xeloLog().warning("XELO Service is paused!");
  else xeloLog().warning("XELO Service is stopped!");
}

// Reverses the byte order, since messages carry the UID the other way round from the records: 01
// 02 03 04 05 06 goes out as 06 05 04 03 02 01.
void toWire(const unsigned char* uid, unsigned char* out) {
  for (int i = 0; i < 6; ++i) out[i] = uid[5 - i];
}

// Acts on the calling thread, so each thread function runs it first and gives up its loop when it
// returns false. nameFail is itself used as the format string and must contain one %d for the
// error number.
bool setPriority(const char* name, const char* getFail, const char* setFail, const char* nameFail) {
  sched_param param{};
  int policy = 0;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) {
    xeloLog().error("%s", getFail);
    return false;
  }
  // Linux gives priorities only to real-time policies; the default policy
  // keeps its single level.
  if (policy == SCHED_FIFO || policy == SCHED_RR) {
    param.sched_priority = 29;
    if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
      xeloLog().error("%s", setFail);
      return false;
    }
  }
  // The call returns its error number directly and does not set errno. Linux limits a thread name
  // to 15 characters plus the terminator, and a longer one fails here and ends the thread.
  int r = pthread_setname_np(pthread_self(), name);
  if (r != 0) {
    xeloLog().error(nameFail, r);
    return false;
  }
  return true;
}

}  // namespace

// Compares field by field because the struct has a padding byte before the floats, which memcmp
// would include. The floats use plain equality: 0.0 equals -0.0, and a NaN default makes two
// records differ even when their bits match.
bool DefOutputParam_t::operator==(const DefOutputParam_t& o) const {
  if (enableCommLossDefaults != o.enableCommLossDefaults ||
      enableStartupDefaults != o.enableStartupDefaults || commLossTimeout != o.commLossTimeout ||
      startupTimeout != o.startupTimeout || doDefaults != o.doDefaults)
    return false;
  for (int i = 0; i < 4; ++i)
    if (aoDefaults[i] != o.aoDefaults[i]) return false;
  return true;
}

// Returns a copy of the fields without the mutex, so callers can run slow bus requests with no
// record lock held. The copy can be out of date as soon as it is returned. The row is not checked
// and must be 0 to 15. spacingMu is taken inside the module lock here, so code holding spacingMu
// must not go on to take a module lock.
IoDevFields snapModule(int row) {
  RankedGuard g(VynXelo::ioDev[row].lock);
  std::lock_guard<std::mutex> s(spacingMu);
  return VynXelo::ioDev[row];
}

void clearModule(int row) {
  IoDev_t& m = VynXelo::ioDev[row];
  RankedGuard g(m.lock);
  std::lock_guard<std::mutex> s(spacingMu);
  int64_t last = m.lastRequestMs;
  m.clear();
  m.lastRequestMs = last;  // the module's spacing outlives its record
}

// ---- lifecycle --------------------------------------------------------------

int VynXelo::start(signed char* comPort, unsigned int baudRate, unsigned char trunk, bool enable) {
  return startImpl(comPort, baudRate, trunk, enable, true);
}

int VynXelo::startWithoutThreads(signed char* comPort, unsigned int baudRate, unsigned char trunk,
                                 bool enable) {
  return startImpl(comPort, baudRate, trunk, enable, false);
}

int VynXelo::startImpl(signed char* comPort, unsigned int baudRate, unsigned char trunk,
                       bool enable, bool threads) {
  if (comPort == nullptr || strlen(reinterpret_cast<const char*>(comPort)) > 32) {
    xeloLog().error("VynXelo::start() Invalid parameter");
    return -1;
  }
  discoverFinished.store(true);
  for (int i = 0; i < MAX_MODULES; ++i) {
    ioDev[i].clear();
    ioDev[i].lock.reinit();
    ioData[i].clear();
    ioData[i].lock.reinit();
    xeloDev[i].clear();
    xeloDev[i].lock.reinit();
  }
  lastPingTime = -1;
  lastProbeNs = 0;
  driverLostWhy.store(0);
  snprintf(reinterpret_cast<char*>(startPort), sizeof(startPort), "%s", reinterpret_cast<const char*>(comPort));
  startBaud = baudRate;
  startTrunk = trunk;
  resetDiscoveryState();
  bool changed = false;
  if (enable && !isRunning()) {
    setStatusLogged(SERVICE_RUNNING);
    changed = true;
  } else if (!enable && !isPaused()) {
    setStatusLogged(SERVICE_PAUSED);
    changed = true;
  }
  if (ResApi::open(trunk) != 0) {
    xeloLog().error("Failed to call ResApi::open()");
    return -1;
  }
  // Polling changes need the open driver, so they follow the open.
  if (changed) {
    if (enable) enablePoll();
    else disablePoll();
  }
  if (ResApi::setParam(comPort, baudRate) != 0) {
    xeloLog().error("Failed to call ResApi::setParam()");
    return -1;
  }
  mqd = msgQ_create(32, 250);
  if (mqd == nullptr) {
    xeloLog().error("Unable to create msgQ err=%d", errno);
    return -1;
  }
  stopRequested.store(false);
  threadsStarted = false;
  if (threads) {
    if (pthread_create(&cmdTid, nullptr, &cmdThread, nullptr) != 0) return -1;
    if (pthread_create(&recvTid, nullptr, &recvThread, nullptr) != 0) {
      stopRequested.store(true);
      pthread_join(cmdTid, nullptr);
      return -1;
    }
    threadsStarted = true;
  }
  return 0;
}

void VynXelo::stop() {
  // The status changes first, so the command thread takes up no further pass while the devices
  // below are being reset.
  if (!isStopped()) setStatusLogged(SERVICE_STOPPED);
  for (int i = 0; i < MAX_MODULES; ++i) {
    XeloDevFields d;
    {
      // The device record is copied and unlocked before the resets, because they wait for module
      // spacing and for the bus. The lock is taken again just to clear the record.
      RankedGuard g(xeloDev[i].lock);
      d = xeloDev[i];
    }
    if (!d.inUse) continue;
    resetDevice(d.primaryAddress, true);
    if (d.devType == XELO34) resetDevice(d.secondaryAddress, true);
    RankedGuard g(xeloDev[i].lock);
    xeloDev[i].clear();
  }
  // The threads leave their loops at the top of a pass, never inside a
  // request or a record lock; the wake breaks off the blocked wait.
  stopRequested.store(true);
  if (threadsStarted) {
    ResApi::wakeWaiter();
    if (pthread_join(cmdTid, nullptr) != 0)
      xeloLog().error("Failed to call pthread_join() for VynXeloCmd pthread");
    if (pthread_join(recvTid, nullptr) != 0)
      xeloLog().error("Failed to call pthread_join() for VynXeloRecv pthread");
    threadsStarted = false;
  }
  // The queue and the driver go last: the command thread receives from the queue, and both the
  // resets above and the threads need the open driver until the joins are done.
  if (mqd != nullptr) msgQ_delete(mqd);
  mqd = nullptr;
  ResApi::close();
}

// SERVICE_STOPPED only changes the status and leaves polling as it is. The command thread then
// leaves at its next loop test, while the receive thread runs on until stop() sets stopRequested
// or the driver fails.
void VynXelo::setServiceStatus(ServiceRunningStatus s) {
  if (runningStatus.load() == s) return;
  setStatusLogged(s);
  if (s == SERVICE_RUNNING) enablePoll();
  else if (s == SERVICE_PAUSED) disablePoll();
}

bool VynXelo::isRunning() { return runningStatus.load() == SERVICE_RUNNING; }
bool VynXelo::isPaused() { return runningStatus.load() == SERVICE_PAUSED; }
bool VynXelo::isStopped() { return runningStatus.load() == SERVICE_STOPPED; }

// ---- request path -----------------------------------------------------------

int VynXelo::sendRequest(signed char* req, int len, signed char* reply, int cap) {
  if (req == nullptr || reply == nullptr) {
    xeloLog().error("VynXelo::sendRequest(): Invalid parameters");
    return -1;
  }
  unsigned char dest = static_cast<unsigned char>(req[0]);
  if ((dest < 1 || dest > MAX_MODULES) && dest != 0xBC) {
    xeloLog().error("VynXelo::sendRequest(): Invalid device address");
    return -1;
  }
  if (driverLost()) {
    xeloLog().trace("VynXelo::sendRequest(): the bus driver is lost, module (%d) not asked", dest);
    return -1;
  }
  if (dest <= MAX_MODULES) {
    // Reserve the module's next slot, then wait for it outside the lock.
    int64_t sendAt;
    {
      std::lock_guard<std::mutex> g(spacingMu);
      IoDev_t& m = ioDev[dest - 1];
      int64_t now = SysUtil::ticks();
      sendAt = now;
      if (m.lastRequestMs != 0 && m.lastRequestMs * MS + SPACING_MS * MS > now)
        sendAt = m.lastRequestMs * MS + SPACING_MS * MS;
      int64_t stamp = (sendAt + MS - 1) / MS;
      m.lastRequestMs = stamp;
      if (m.paired && m.siblingIndex < MAX_MODULES) ioDev[m.siblingIndex].lastRequestMs = stamp;
    }
    int64_t now = SysUtil::ticks();
    if (sendAt > now) SysUtil::sleep(sendAt - now);
  }
  if (ResApi::sendRequest(req, len, reply, cap) != 0) {
    xeloLog().trace("VynXelo::sendRequest(): failed to call ResApi::sendRequest()");
    return -1;
  }
  unsigned char type = static_cast<unsigned char>(req[2]);
  if (type != 4 && type != 13 && type != 17 && cap > 3 && reply[3] == 1) {
    xeloLog().trace("VynXelo::sendRequest(): Got no reply from module (%d) for msgType (0x%02x)",
                    dest, type);
    return -1;
  }
  // A reply has its request's layout: one for another module or another
  // message is no answer to this one.
  if (type != 4 && type != 13 && type != 17 && cap > 2 && (reply[0] != req[0] || reply[2] != req[2])) {
    xeloLog().trace("VynXelo::sendRequest(): Reply does not answer module (%d) msgType (0x%02x)", dest,
                    type);
    return -1;
  }
  return 0;
}

// Zeroes the message first, so bytes a builder does not set go out as 0. The length byte leaves
// out the address and itself: 11 bytes give 9, 12 bytes give 10. The buffer must hold len bytes.
static void header(signed char* req, unsigned char dest, int len, unsigned char type) {
  memset(req, 0, size_t(len));
  req[0] = static_cast<signed char>(dest);
  req[1] = static_cast<signed char>(len - 2);
  req[2] = static_cast<signed char>(type);
}

int VynXelo::pingReq(unsigned char addr, unsigned char* uid, unsigned char moduleType) {
  if (addr < 1 || addr > MAX_MODULES || uid == nullptr) {
    xeloLog().error("VynXelo::pingReq(): Invalid parameter");
    return -1;
  }
  signed char req[MSG_LEN], reply[250];
  header(req, addr, MSG_LEN, MSG_PING);
  toWire(uid, reinterpret_cast<unsigned char*>(req) + 4);
  req[10] = static_cast<signed char>(moduleType);
  return sendRequest(req, MSG_LEN, reply, sizeof(reply));
}

int VynXelo::setAddressReq(unsigned char* uid, unsigned char addr, unsigned char moduleType) {
  if (uid == nullptr || addr < 1 || addr > MAX_MODULES) return -1;
  // An XB-16 gets the 11-byte form without a module type; other types get a twelfth byte that
  // carries it.
  int len = moduleType == MODULE_XB16 ? 11 : 12;
  signed char req[12], reply[250];
  header(req, 0xBC, len, MSG_SET_ADDRESS);
  toWire(uid, reinterpret_cast<unsigned char*>(req) + 4);
  req[10] = static_cast<signed char>(addr);
  if (len == 12) req[11] = static_cast<signed char>(moduleType);
  return sendRequest(req, len, reply, sizeof(reply));
}

int VynXelo::readBuildInfoReq(unsigned char addr) {
  if (addr < 1 || addr > MAX_MODULES) {
    xeloLog().error("VynXelo::readBuildInfoReq(): Invalid logicalAddr (%d)", addr);
    return -1;
  }
  signed char req[MSG_LEN], reply[250];
  header(req, addr, MSG_LEN, MSG_BUILD_INFO);
  if (sendRequest(req, MSG_LEN, reply, sizeof(reply)) != 0) return -1;
  // Locked only after the reply has arrived, so the record stays available during the exchange. A
  // failed request leaves the stored version unchanged.
  RankedGuard g(ioDev[addr - 1].lock);
  ioDev[addr - 1].versionMajor = static_cast<uint8_t>(reply[4]);
  ioDev[addr - 1].versionMinor = static_cast<uint8_t>(reply[5]);
  return 0;
}

int VynXelo::resetDevice(unsigned char addr, bool clear) {
  if (addr < 1 || addr > MAX_MODULES) {
    xeloLog().error("VynXelo::resetDevice(): Invalid logicalAddr (%d)", addr);
    return -1;
  }
  // Polling stops before the records are cleared and the module is reset. With clear set,
  // clearModule keeps the time stamp, so the reset request that follows still respects the
  // module's spacing.
  disablePoll(addr - 1);
  if (clear) {
    clearModule(addr - 1);
    RankedGuard d(ioData[addr - 1].lock);
    ioData[addr - 1].clear();
  }
  signed char req[MSG_LEN], reply[250];
  header(req, addr, MSG_LEN, MSG_RESET);
  return sendRequest(req, MSG_LEN, reply, sizeof(reply));
}

// ---- threads ----------------------------------------------------------------

void* VynXelo::cmdThread(void*) {
  if (!setPriority("VynXeloCmd", "VynXelo cmd_thread: Failed to get scheduling parameters",
                   "VynXelo cmd_thread: Failed to set scheduling parameters",
                   "VynXelo cmd_thread: Failed to set thread name (%d)"))
    return nullptr;
  while (!stopRequested.load() && !isStopped()) {
    // A paused service keeps its thread and checks every 100 ms; queued messages and keep-alive
    // wait until it runs again.
    if (isPaused()) {
      SysUtil::sleep(100 * MS);
      continue;
    }
    cmdCycle();
    SysUtil::sleep(50 * MS);
  }
  xeloLog().warning("cmd_thread: Exiting...");
  return nullptr;
}

void VynXelo::noteDriverLost(int why) {
  if (why == 0) return;
  if (driverLostWhy.exchange(why) != 0) return;
  const char* text = lossText(why);
  if (text != nullptr) xeloLog().error("ovrld %s (%s): requests fail until it answers again", text, strerror(why));
  else xeloLog().error("ovrld failed a status wait (%d): requests fail until it answers again", why);
}

bool VynXelo::driverLost() { return driverLostWhy.load() != 0; }

bool VynXelo::driverFault(char* text, int cap) {
  const int why = driverLostWhy.load();
  if (why == 0) return false;
  char path[200];
  ResApi::devicePath(startTrunk, path, sizeof(path));
  const char* lost = lossText(why);
  if (lost != nullptr) snprintf(text, size_t(cap), "Bus driver %s: %s", lost, path);
  else snprintf(text, size_t(cap), "Bus driver failed a status wait (%d): %s", why, path);
  return true;
}

// While the driver is lost: about once a second the port parameter is
// sent anew; when the driver takes it, it answers again (restarted, say):
// every module is configured anew and the keep-alive pings them at once.
// The status wait starts again on a new connection: a driver that stalled
// or answered out of form may have taken the wait then and never answer
// it, and no report would ever come again.
void VynXelo::probeDriver() {
  const int64_t now = SysUtil::ticks();
  if (lastProbeNs != 0 && now - lastProbeNs < PROBE_INTERVAL_NS) return;
  lastProbeNs = now;
  if (ResApi::probe(startPort, startBaud) != 0) return;
  driverLostWhy.store(0);
  ResApi::renewWait();
  xeloLog().message("ovrld answers again: the modules are configured anew");
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDev_t& m = ioDev[row];
    RankedGuard g(m.lock);
    if (m.inUse) m.uiModeDirty = m.outputDirty = m.defOutputDirty = true;
  }
  if (lastPingTime >= 0) lastPingTime = now / 1'000'000'000 - KEEP_ALIVE_S;
}

void VynXelo::cmdCycle() {
  if (driverLost()) probeDriver();
  if (mqd != nullptr) {
    signed char msg[250], reply[250];
    int n = msgQ_receive(mqd, msg, sizeof(msg), MSGQ_NOWAIT);
    if (n > 0) {
      if (n > 2 && msg[2] == MSG_DISCOVER) ResApi::discover();
      else sendRequest(msg, n, reply, sizeof(reply));
    } else if (n < 0 && errno != EAGAIN) {
      xeloLog().error("VynXelo cmd_thread: Failed to receive msg err=(%d)", errno);
    }
  }
  keepAllDevOnLine();
  // While the driver is lost, requests fail at once (a discovery ends with
  // the failure): the keep-alive above takes the modules offline as it does
  // silent ones, and no module is served.
  if (driverLost()) return;
  bool served = false;
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDev_t& m = ioDev[row];
    bool winking;
    {
      RankedGuard g(m.lock);
      winking = m.winking;
      if (!winking) {
        if (!m.mapped || !m.online || m.replacing) continue;
        if (m.syncDelay) {
          int64_t wait = m.moduleType == MODULE_XB16 ? 100 * MS : 1000 * MS;
          int64_t now = SysUtil::ticks();
          if (now - m.syncDelayStart < wait) continue;
          m.syncDelay = false;
          m.syncDelayStart = now;
        }
      }
    }
    if (winking) {
      winkStep(row);
      continue;
    }
    if (configUiMode(row) != 0) {
      IoDevFields f = snapModule(row);
      pingReq(f.logicalAddress, f.uid, f.moduleType);
      continue;
    }
    {
      RankedGuard g(m.lock);
      m.readyToPoll = true;
    }
    updateOutput(row);
    updateDefOutput(row);
    served = true;
  }
  if (served) enablePoll();
}

// An offline notice carries the logical address in byte 0 and 1 in byte 3; an address outside 1 to
// 16 is dropped. Other reports go on to parseIoStatus.
void VynXelo::handleReport(unsigned char* report) {
  if (report[2] == MSG_OFFLINE && report[3] == 1) {
    unsigned char addr = report[0];
    if (addr < 1 || addr > MAX_MODULES) return;
    setOnline(addr - 1, false, true);
    return;
  }
  parseIoStatus(report);
}

void* VynXelo::recvThread(void*) {
  if (!setPriority("VynXeloRecv", "recv_thread: Unable to get scheduling parameters",
                   "recv_thread: Unable to set scheduling parameters",
                   "recv_thread: Unable to set thread name (%d)"))
    return nullptr;
  unsigned char buf[250];
  while (!stopRequested.load()) {
    if (ResApi::getComFd() < 0) {
      SysUtil::sleep(100 * MS);
      continue;
    }
    int r = ResApi::waitForStatusChange(buf, sizeof(buf));
    if (stopRequested.load()) break;
    if (r == 0) {
      handleReport(buf);
    } else if (r == -3) {
      // The driver is lost (ResApi noted why): the command thread finds out
      // when it answers again; the wait is tried again meanwhile.
      for (int i = 0; i < 10 && !stopRequested.load(); ++i) SysUtil::sleep(100 * MS);
    } else {
      SysUtil::sleep(100 * MS);
    }
  }
  xeloLog().warning("recv_thread: Exiting...");
  return nullptr;
}

// ---- online state -----------------------------------------------------------

void VynXelo::setOnline(unsigned char row, bool online, bool report) {
  IoDev_t& m = ioDev[row];
  RankedGuard g(m.lock);
  m.online = online;
  if (report && m.mapped && !m.replacing)
    online ? xeloLog().message("Module (%d) online", row + 1)
           : xeloLog().warning("Module (%d) offline", row + 1);
  // Marked in both directions, so a module that drops out and returns has its modes, outputs and
  // defaults pending again. Going online also restarts the delay that cmdCycle waits out.
  m.uiModeDirty = m.outputDirty = m.defOutputDirty = true;
  if (online) {
    m.syncDelay = true;
    m.syncDelayStart = SysUtil::ticks();
  }
}

// Pings the mapped modules and derives their online state from the answers. An XB-16 is decided by
// itself, while returning XB-34 halves are collected first and decided in pairs in a second loop.
void VynXelo::keepAllDevOnLine() {
  int64_t nowS = SysUtil::ticks() / 1'000'000'000;
  if (lastPingTime < 0) {
    lastPingTime = nowS;
    return;
  }
  // Counts whole seconds, so the real gap can be a little over 4 s: a round at 10.9 s is stored as
  // 10, and 15.0 s already qualifies. The first call only sets the starting point.
  if (nowS - lastPingTime < KEEP_ALIVE_S) return;
  lastPingTime = nowS;
  bool back[MAX_MODULES] = {};
  bool anyHalfBack = false;
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDevFields f = snapModule(row);
    if (!f.inUse || !f.mapped || f.replacing) continue;
    if (pingReq(f.logicalAddress, f.uid, f.moduleType) != 0) {
      setOnline(row, false, true);
    } else if (!f.online) {
      if (f.moduleType == MODULE_XB16) {
        setOnline(row, true, true);
      } else {
        back[row] = true;
        anyHalfBack = true;
      }
    }
  }
  if (!anyHalfBack) return;
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDevFields f = snapModule(row);
    if (f.moduleType != MODULE_XB34_PRIMARY && f.moduleType != MODULE_XB34_SECONDARY) continue;
    if (f.siblingIndex >= MAX_MODULES) {
      xeloLog().trace("VynXelo::keepAllDevOnLine(): The module idx of module (%d) is invalid: %d.",
                      row + 1, f.siblingIndex);
      continue;
    }
    int sib = f.siblingIndex;
    if (sib < row || (!back[row] && !back[sib])) continue;  // decided at the lower row
    // Halves come online only when both return in the same round. If one half misses a ping while
    // the other stays online, its next answer makes it the only one back and both go offline; when
    // both answer the following round, both come online.
    if (back[row] && back[sib]) {
      setOnline(row, true, true);
      setOnline(sib, true, true);
    } else {
      xeloLog().trace(
          "VynXelo::keepAllDevOnLine(): Module (%d) and sibling module (%d) are not both back "
          "online.",
          row + 1, sib + 1);
      setOnline(row, false, true);
      setOnline(sib, false, true);
    }
  }
}

// ---- polling ----------------------------------------------------------------

void VynXelo::enablePoll() {
  for (int row = 0; row < MAX_MODULES; ++row) {
    IoDevFields f = snapModule(row);
    if (!f.mapped || f.replacing || !f.readyToPoll) continue;
    if (f.paired) {
      if (f.siblingIndex >= MAX_MODULES) continue;
      // The module's own state comes from a snapshot, so only the sibling's lock is held here and
      // two module locks are never nested. A pair is polled once both halves are ready.
      RankedGuard g(ioDev[f.siblingIndex].lock);
      if (!ioDev[f.siblingIndex].readyToPoll) continue;
    }
    ResApi::enable(row + 1);
  }
}

void VynXelo::enablePoll(unsigned char row) {
  if (row >= MAX_MODULES) return;
  // Asks only whether the module is online; mapping, replacement and readyToPoll are not
  // considered, unlike in the version for all modules.
  if (snapModule(row).online) ResApi::enable(row + 1);
}

void VynXelo::disablePoll() { ResApi::disable(-1); }

void VynXelo::disablePoll(unsigned char row) {
  if (row < MAX_MODULES) ResApi::disable(row + 1);
}

// ---- wink and ping ----------------------------------------------------------

void VynXelo::setDevWinking(unsigned char row, bool on) {
  if (row >= MAX_MODULES) return;
  IoDevFields f = snapModule(row);
  if (on) {
    if (f.moduleType != MODULE_XB16 && f.moduleType != MODULE_XB34_PRIMARY) {
      xeloLog().error("VynXelo::setDevWinking(): Invalid module type.");
      return;
    }
    bool pair = f.moduleType == MODULE_XB34_PRIMARY && f.siblingIndex < MAX_MODULES;
    {
      RankedGuard g(ioDev[row].lock);
      ioDev[row].winking = true;
      ioDev[row].winkLastToggle = 0;
      ioDev[row].winkCount = 0;
      ioDev[row].winkStarted = false;
      ioDev[row].winkOn = false;
    }
    if (pair) {
      RankedGuard g(ioDev[f.siblingIndex].lock);
      // The flag on the secondary half makes cmdCycle pass it to winkStep, which returns at once
      // for that type, so its normal configuration and output refresh rest while the primary
      // winks.
      ioDev[f.siblingIndex].winking = true;
    }
    if (!(f.mapped && !f.replacing)) {
      pingReq(f.logicalAddress, f.uid, f.moduleType);
      if (pair) {
        IoDevFields s = snapModule(f.siblingIndex);
        pingReq(s.logicalAddress, s.uid, s.moduleType);
      }
    }
    return;
  }
  if (!f.winking) return;
  bool pair = f.moduleType == MODULE_XB34_PRIMARY && f.siblingIndex < MAX_MODULES;
  if (!f.mapped || f.replacing) {
    // An unmapped module, or one being replaced, has no running configuration to go back to, so it
    // is reset. Its record is kept (clear is false), so it stays known.
    resetDevice(row + 1, false);
    if (pair) resetDevice(f.siblingIndex + 1, false);
  }
  {
    RankedGuard g(ioDev[row].lock);
    ioDev[row].winking = false;
  }
  if (pair) {
    RankedGuard g(ioDev[f.siblingIndex].lock);
    ioDev[f.siblingIndex].winking = false;
  }
  RankedGuard d(ioData[row].lock);
  ioData[row].writtenDo = 0;
}

bool VynXelo::isDevWinking(unsigned char row) {
  return row < MAX_MODULES && snapModule(row).winking;
}

// Makes at most one output change per call. Bit 0 of the digital outputs is toggled; a mapped
// module keeps its other wanted outputs meanwhile, whereas an unmapped one gets zeros.
void VynXelo::winkStep(unsigned char row) {
  IoDevFields f = snapModule(row);
  if (f.moduleType != MODULE_XB16 && f.moduleType != MODULE_XB34_PRIMARY) return;
  bool own = f.mapped && !f.replacing;
  float ao[4] = {0, 0, 0, 0};
  uint8_t dout = 0;
  if (own) {
    memcpy(ao, f.wantedAo, sizeof(ao));
    dout = f.wantedDo;
  }
  int64_t now = SysUtil::ticks();
  if (!f.winkStarted) {
    if (f.moduleType == MODULE_XB34_PRIMARY && !own) {
      RankedGuard g(ioDev[row].lock);
      // An unmapped pair first waits out one toggle interval. The first pass finds 0 and stores
      // the time, and a pass at least 500 ms later switches the output on.
      if (ioDev[row].winkLastToggle == 0) {
        ioDev[row].winkLastToggle = now;
        return;
      }
      if (now - ioDev[row].winkLastToggle < WINK_TOGGLE_NS) return;
    }
    writeOutputs(row, dout | 1, ao);
    RankedGuard g(ioDev[row].lock);
    ioDev[row].winkOn = true;
    ioDev[row].winkStarted = true;
    ioDev[row].winkLastToggle = now;
    return;
  }
  if (now - f.winkLastToggle <= WINK_TOGGLE_NS) return;
  bool on = !f.winkOn;
  writeOutputs(row, on ? (dout | 1) : (dout & ~1), ao);
  bool done = false;
  {
    RankedGuard g(ioDev[row].lock);
    ioDev[row].winkOn = on;
    ioDev[row].winkLastToggle = now;
    // Only the off steps count, and the fifth ends the wink: on at 0 s, off at about 0.5, 1.5,
    // 2.5, 3.5 and 4.5 s, each slightly later in practice because steps happen once a pass.
    if (!on && ++ioDev[row].winkCount > 4) done = true;
  }
  // Called after the block has released the module lock, because setDevWinking takes the same
  // lock.
  if (done) setDevWinking(row, false);
}

void VynXelo::doWink(unsigned char devIndex) {
  int pos = deviceFor(devIndex);
  if (pos < 0) {
    // deviceFor also refuses when the service is not running or the device is not in use; those
    // cases return silently, and just an index out of range is logged.
    if (devIndex < 1 || devIndex > MAX_MODULES)
      xeloLog().error("VynXelo::doWink(): Invalid device address.");
    return;
  }
  unsigned char primary;
  {
    RankedGuard g(xeloDev[pos].lock);
    primary = xeloDev[pos].primaryAddress;
  }
  if (primary >= 1 && primary <= MAX_MODULES) setDevWinking(primary - 1, true);
}

bool VynXelo::doPing(unsigned char devIndex) {
  int pos = deviceFor(devIndex);
  if (pos < 0) {
    if (devIndex < 1 || devIndex > MAX_MODULES)
      xeloLog().error("VynXelo::doPing(): Invalid device address.");
    return false;
  }
  XeloDevFields d;
  {
    RankedGuard g(xeloDev[pos].lock);
    d = xeloDev[pos];
  }
  IoDevFields p = snapModule(d.primaryAddress - 1);
  bool ok = pingReq(d.primaryAddress, p.uid, p.moduleType) == 0;
  if (d.devType == XELO34 && d.secondaryAddress >= 1 && d.secondaryAddress <= MAX_MODULES) {
    IoDevFields s = snapModule(d.secondaryAddress - 1);
    // The ping stands before ok in the expression, so the secondary half is pinged even when the
    // primary has already failed.
    ok = pingReq(d.secondaryAddress, s.uid, s.moduleType) == 0 && ok;
  }
  return ok;
}

// The device's position 0..15 when the index names a device in use while
// running, else -1.
int VynXelo::deviceFor(unsigned char devIndex) {
  if (!isRunning() || devIndex < 1 || devIndex > MAX_MODULES) return -1;
  RankedGuard g(xeloDev[devIndex - 1].lock);
  return xeloDev[devIndex - 1].inUse ? devIndex - 1 : -1;
}

// Separates a bad call from a bad device: -1 means invalid arguments and leaves ok untouched,
// while a device that is not in use or a service that is not running gives 0 with ok false. An
// XB-34 is good only when both halves are.
int VynXelo::getDeviceStatus(int devIndex, bool* ok) {
  if (ok == nullptr || devIndex < 1 || devIndex > MAX_MODULES) return -1;
  *ok = false;
  XeloDevFields d;
  {
    RankedGuard g(xeloDev[devIndex - 1].lock);
    d = xeloDev[devIndex - 1];
  }
  if (!isRunning() || !d.inUse) return 0;
  auto good = [](int addr) {
    if (addr < 1 || addr > MAX_MODULES) return false;
    IoDevFields m = snapModule(addr - 1);
    return m.mapped && m.online && !m.replacing;
  };
  *ok = good(d.primaryAddress) && (d.devType != XELO34 || good(d.secondaryAddress));
  return 0;
}

// Locks one device record at a time, so the answer can be outdated once it is returned. The index
// counts from 1, and records not in use are skipped even if an old address remains in them.
int VynXelo::getDevIndex(unsigned char primaryAddress) {
  for (int i = 0; i < MAX_MODULES; ++i) {
    RankedGuard g(xeloDev[i].lock);
    if (xeloDev[i].inUse && xeloDev[i].primaryAddress == primaryAddress) return i + 1;
  }
  return -1;
}

}  // namespace corvane
