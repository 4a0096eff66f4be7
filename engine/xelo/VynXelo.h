// The protocol engine of one trunk of remote I/O modules.
//
// Static only. Three tables of 16 records (modules `ioDev`, module data
// `ioData`, devices `xeloDev`), each record with its own mutex; two threads
// of its own, "VynXeloCmd" (queued requests, keep-alive, winks, module
// configuration and output refresh) and "VynXeloRecv" (I/O status reports
// and offline notices from the driver). The engine thread calls in from
// component code; the engine's threads never call component code.
//
// Lock order (checked in debug builds, see LockOrder.h): the replacement
// record, then a device record, then a module record, then a module data
// record, then the driver lock.
//
// Results: 0 or a non-negative value on success, -1 when refused or
// failed (failures of requests are logged at trace level).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/MsgQ.h"
#include "xelo/LockOrder.h"

namespace corvane {

// The discover table of the bus driver (177 bytes).
struct OVRL_CTL_DISCOVER_TAG {
  unsigned char count;
  struct Entry {
    unsigned char unused[4];
    unsigned char uid[6];  // wire order
    unsigned char moduleType;
  } entries[16];
};
static_assert(sizeof(OVRL_CTL_DISCOVER_TAG) == 177, "discover table layout");

enum ModuleType : unsigned char { MODULE_XB16 = 10, MODULE_XB34_PRIMARY = 11, MODULE_XB34_SECONDARY = 12 };
enum DevType { XELO16 = 0, XELO34 = 1 };
enum ServiceRunningStatus { SERVICE_RUNNING = 0, SERVICE_PAUSED = 1, SERVICE_STOPPED = 2 };
enum IoType { IO_AO = 0, IO_DO = 1, IO_AI = 2, IO_DI = 3 };

// Universal-input modes.
enum : unsigned char { UI_MODE_DEFAULT = 1, UI_MODE_DIGITAL = 2, UI_MODE_RESISTIVE = 3, UI_MODE_VOLTAGE = 5 };

// Message types.
enum : unsigned char {
  MSG_DISCOVER = 1, MSG_SET_ADDRESS = 2, MSG_PING = 3, MSG_RESET = 4, MSG_BUILD_INFO = 5,
  MSG_UI_MODES = 6, MSG_OFFLINE = 8, MSG_WRITE_OUTPUTS = 9, MSG_DEFAULTS_START = 0x14,
  MSG_DEFAULTS = 0x15,
};

struct DefOutputParam_t {
  uint8_t enableCommLossDefaults;
  uint8_t enableStartupDefaults;
  int16_t commLossTimeout;
  int16_t startupTimeout;
  uint8_t doDefaults;
  float aoDefaults[4];
  bool operator==(const DefOutputParam_t& o) const;
};

struct DevMatchInfo_t {
  unsigned char primaryAddress;
  unsigned char secondaryAddress;
  unsigned char uid[6];
  unsigned char primaryMajor, primaryMinor;
  unsigned char secondaryMajor, secondaryMinor;
};
static_assert(sizeof(DevMatchInfo_t) == 12, "match info layout");

// Module record fields; the record adds its mutex.
struct IoDevFields {
  unsigned char uid[6];
  int paired;
  uint8_t moduleType;
  uint8_t logicalAddress;
  uint8_t siblingIndex;
  uint8_t versionMajor, versionMinor;
  bool mapped;     // locked
  bool online;     // locked
  bool inUse;
  bool replacing;  // locked
  bool readyToPoll;
  int64_t lastRequestMs;
  bool syncDelay;          // locked
  int64_t syncDelayStart;  // locked
  uint8_t deviceIndex;
  unsigned char sentUiModes[8];
  float wantedAo[4];
  uint8_t wantedDo;
  DefOutputParam_t sentDefaults;
  bool uiModeDirty, outputDirty, defOutputDirty;
  bool winking;
  bool winkOn;
  uint8_t winkCount;
  int64_t winkLastToggle;
  bool winkStarted;
};
struct IoDev_t : IoDevFields {
  RankedMutex lock{LockRank::MODULE};
  void clear() { static_cast<IoDevFields&>(*this) = IoDevFields{}; }
};

struct IoDataFields {
  uint16_t statusWord;
  uint8_t statusByte;
  uint32_t counters[8];
  uint16_t aiRaw[8];
  float writtenAo[4];
  uint8_t diBits;
  uint8_t writtenDo;
  bool valid;
};
struct IoData_t : IoDataFields {
  RankedMutex lock{LockRank::DATA};
  void clear() { static_cast<IoDataFields&>(*this) = IoDataFields{}; }
};

struct XeloDevFields {
  bool inUse;
  bool pendingRemap;
  unsigned char uid[6];
  int devType;
  uint8_t deviceIndex;
  uint8_t primaryAddress;
  uint8_t secondaryAddress;
  uint8_t primaryType, secondaryType;
  unsigned char uiModes[2][8];
  DefOutputParam_t defaults[2];
};
struct XeloDev_t : XeloDevFields {
  RankedMutex lock{LockRank::DEVICE};
  void clear() { static_cast<XeloDevFields&>(*this) = XeloDevFields{}; }
};

// A device replacement in progress: the device record and its module
// records as they were when the replacement began, and how far the
// discovery has come in handing their addresses to the new module(s).
struct DevReplaceFields {
  uint8_t deviceIndex;  // 1 to 16; 0 when no replacement is pending
  XeloDevFields savedDevice;
  IoDevFields savedPrimary;
  IoDevFields savedSecondary;  // XB-34 only
  bool primaryAssigned;        // an XB-34 primary half got the replaced primary address
  bool secondaryAssigned;      // an XB-34 secondary half got the replaced secondary address
  bool targetFound;            // the new module (or both halves) got the replaced address(es)
};
struct DevReplaceInfo_t : DevReplaceFields {
  // Taken before any record mutex (rank REPLACE).
  RankedMutex lock{LockRank::REPLACE};
  void clear() { static_cast<DevReplaceFields&>(*this) = DevReplaceFields{}; }
};

class VynXelo final {
 public:
  VynXelo() = delete;
  static constexpr int MAX_MODULES = 16;
  static constexpr int MSG_LEN = 11;
  static constexpr int64_t SPACING_MS = 50;
  static constexpr int64_t KEEP_ALIVE_S = 5;
  static constexpr int64_t WINK_TOGGLE_NS = 500'000'000;

  // Lifecycle (engine thread).
  static int start(signed char* comPort, unsigned int baudRate, unsigned char trunk, bool enable);
  static void stop();
  static void setServiceStatus(ServiceRunningStatus s);
  static bool isRunning();
  static bool isPaused();
  static bool isStopped();

  // The bus driver's health. A failed exchange with the driver (no answer
  // in time, a broken or refused connection, an answer out of form, a
  // failed status wait) marks it lost: requests fail at once and points
  // read and write nothing, while the command thread asks about once a
  // second whether it answers again (the port parameter sent anew). When it
  // does, every module is configured anew and pinged at once. `why` is the
  // driver's result.
  static void noteDriverLost(int why);
  static bool driverLost();
  // While the driver is lost: true, and why in `text` (for the service's
  // fault cause).
  static bool driverFault(char* text, int cap);

  // Request path and builders.
  static int sendRequest(signed char* req, int len, signed char* reply, int cap);
  static int pingReq(unsigned char addr, unsigned char* uid, unsigned char moduleType);
  static int resetDevice(unsigned char addr, bool clear);
  static int readBuildInfoReq(unsigned char addr);
  static int setAddressReq(unsigned char* uid, unsigned char addr, unsigned char moduleType);

  // Devices.
  static bool doPing(unsigned char devIndex);
  static void doWink(unsigned char devIndex);
  static void setDevWinking(unsigned char row, bool on);
  static bool isDevWinking(unsigned char row);
  static int getDeviceStatus(int devIndex, bool* ok);
  static int getDevIndex(unsigned char primaryAddress);

  // Discovery (command thread, except discoverAction: engine thread).
  // The pass handler ResApi::discover calls with the driver's table.
  static void processDiscoverResponse(OVRL_CTL_DISCOVER_TAG* table, int result);
  // Starts a discovery, and a replacement of the device when devIndex names
  // a device in use. 0, or -1 when not running or a discovery is running.
  static int discoverAction(unsigned char devIndex);
  // True when no discovery is running.
  static bool discoverCompleted();
  // The logical address to give a discovered module (its own when already
  // recorded, a replaced one during a replacement, else the first free), or -1.
  static int getModuleAddr(unsigned char* uid, unsigned char moduleType);
  // Records a module at its address; the module row, or -1.
  static int insertIoDev(unsigned char* uid, unsigned char addr, unsigned char moduleType);
  static bool findXelo34Sibling(unsigned char row);

  // Mapping (engine thread).
  static bool devMatchInfoValid(DevType t, DevMatchInfo_t* info);
  // Claims the module(s) in info for a device: the replaced device's record
  // when info names the replacement's module(s), else the first free one
  // (records waiting for a re-mapping are kept). The device index 1 to 16,
  // or -1 (nothing changed when the information is invalid).
  static int mapDev(DevType t, DevMatchInfo_t* info);
  // Start-time mapping of a device from its saved UID and addresses.
  // REQUIRES: dev holds uid, devType, primaryAddress (and secondaryAddress
  // for an XB-34), zeros elsewhere. 0 mapped (the record is copied back
  // into dev); -11 deferred: the modules did not answer, and the end of the
  // next discovery maps the device again (find it with getDevIndex); -10 no
  // UID; -12 mapping failed (also when another device owns a saved
  // address); -7 no room to defer; -1 invalid or the engine stopped.
  static int initDevice(XeloDev_t* dev);
  // 0, or -1 when the index is bad or names no device.
  static int stopDevice(unsigned char devIndex);
  // The unmapped modules (XB-16) or pairs (XB-34), sorted by UID, the
  // replacement's new module first. list has room for 16 entries.
  // 0, or -1 when not running or a pointer is null.
  static int getUnmappedDevInfo(DevType t, unsigned char* count, DevMatchInfo_t* list);
  // Hands the replaced device's configuration to the module(s) in info. 0 or -1.
  static int replaceDevice(int devIndex, DevMatchInfo_t* info);
  // "major.minor" of the primary, for an XB-34 "primary;secondary" (text
  // needs room for 32 characters).
  static void getDevVersion(DevType t, DevMatchInfo_t* info, char* text);
  // Winks the module or pair of a match list entry (while running).
  static void doWink(DevType t, DevMatchInfo_t* info);

  // UID text forms: 12 upper-case hexadecimal digits as kept in a device's
  // uid slot, and 12 lower-case ones for traces; text needs 13 bytes.
  static void uidText(const unsigned char* uid, char* text);
  static void uidTraceText(const unsigned char* uid, char* text);

  // Polling control and keep-alive.
  static void keepAllDevOnLine();
  static void enablePoll();
  static void enablePoll(unsigned char row);
  static void disablePoll();
  static void disablePoll(unsigned char row);

  // I/O exchange.
  static int read(unsigned char devIndex, unsigned char input, bool* value);
  static int read(unsigned char devIndex, unsigned char input, float* value);
  static int getCounter(unsigned char devIndex, int input, unsigned int* value);
  static int write(unsigned char devIndex, unsigned char output, bool value);
  static int write(unsigned char devIndex, unsigned char output, float value);
  static int getDevInfoAndIoIdx(unsigned char devIndex, unsigned char index, IoType t,
                                unsigned char* row, unsigned char* moduleIndex);
  static int setUiMode(unsigned char devIndex, unsigned char* modes);
  static int setDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p);
  static int setDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p,
                                   DefOutputParam_t* s);
  static int getDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p);
  static int getDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p,
                                   DefOutputParam_t* s);
  static int parseIoStatus(unsigned char* report);
  static int configUiMode(unsigned char row);
  static int updateOutput(unsigned char row);
  static int updateDefOutput(unsigned char row);

  // Encodings of the exchange.
  static uint16_t aoCode(float volts);
  static void packAnalog(const uint16_t codes[4], unsigned char out[6]);

  // One pass of the command thread's loop without its closing sleep, and
  // one report handled as the receive thread does: for tests that drive
  // the engine without its threads. cmdCycle runs even while no thread
  // does (start(..., threads=false)).
  static void cmdCycle();
  static void handleReport(unsigned char* report);
  // As start, without starting the two threads.
  static int startWithoutThreads(signed char* comPort, unsigned int baudRate, unsigned char trunk,
                                 bool enable);

  static IoDev_t ioDev[MAX_MODULES];
  static IoData_t ioData[MAX_MODULES];
  static XeloDev_t xeloDev[MAX_MODULES];
  static DevReplaceInfo_t devReplaceInfo;

 private:
  static int startImpl(signed char* comPort, unsigned int baudRate, unsigned char trunk, bool enable,
                       bool threads);
  static void* cmdThread(void*);
  static void* recvThread(void*);
  static void winkStep(unsigned char row);
  static int writeOutputs(unsigned char row, uint8_t dout, const float ao[4]);
  static void setOnline(unsigned char row, bool online, bool report);
  static int deviceFor(unsigned char devIndex);
  static void probeDriver();
  static int selectInput(unsigned char devIndex, unsigned char input, unsigned char* row,
                         unsigned char* idx, unsigned char* mode);
};

}  // namespace corvane
