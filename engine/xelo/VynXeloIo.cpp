// The I/O exchange: reports in, reads and writes from the engine thread,
// and the command thread's refresh of modes, outputs and default outputs.
#include <string.h>

#include "xelo/ResApi.h"
#include "xelo/VynXelo.h"
#include "xelo/VynXeloState.h"
#include "xelo/XeloLog.h"

namespace corvane {

using namespace xstate;

namespace {

// Assembled byte by byte, low byte first, so the result depends neither on alignment nor on host
// byte order: bytes 0x34 0x12 give 0x1234.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Device record copy and position, or -1 (not running, the driver lost,
// bad index, free).
int deviceCopy(unsigned char devIndex, XeloDevFields* d) {
  if (!VynXelo::isRunning() || VynXelo::driverLost() || devIndex < 1 || devIndex > VynXelo::MAX_MODULES) return -1;
  XeloDev_t& rec = VynXelo::xeloDev[devIndex - 1];
  RankedGuard g(rec.lock);
  if (!rec.inUse) return -1;
  *d = rec;
  return devIndex - 1;
}

// Zeroes the request first, so bytes a caller leaves unset go out as 0. Byte 1 holds the length
// without the first two bytes, 13 for a 15-byte request. The buffer must hold len bytes.
void fillHeader(signed char* req, unsigned char dest, int len, unsigned char type) {
  memset(req, 0, size_t(len));
  req[0] = static_cast<signed char>(dest);
  req[1] = static_cast<signed char>(len - 2);
  req[2] = static_cast<signed char>(type);
}

}  // namespace

// Maps 0 to 10 linearly onto 12 bits and truncates: 5.0 gives 2047.5 and is sent as 2047. The
// clamping belongs here because write() stores its value unchecked.
uint16_t VynXelo::aoCode(float v) {
  if (v > 10.0f) return 4095;
  if (!(v >= 0.0f)) return 0;  // below 0, and NaN
  return uint16_t(int(v / 10.0f * 4095.0f) & 0xFFF);
}

// Two 12-bit codes share three bytes, high bits first: 0xABC and 0xDEF become AB CD EF.
void VynXelo::packAnalog(const uint16_t a[4], unsigned char out[6]) {
  out[0] = uint8_t(a[0] >> 4);
  out[1] = uint8_t((a[0] & 0xF) << 4 | (a[1] >> 8 & 0xF));
  out[2] = uint8_t(a[1]);
  out[3] = uint8_t(a[2] >> 4);
  out[4] = uint8_t((a[2] & 0xF) << 4 | (a[3] >> 8 & 0xF));
  out[5] = uint8_t(a[3]);
}

// Stores a report under the 1-based module address in byte 0. Fields are read up to byte 55, so
// the caller must pass at least 56 bytes. An address out of range is dropped with 0, while a null
// pointer gives -1.
int VynXelo::parseIoStatus(unsigned char* r) {
  if (r == nullptr) return -1;
  unsigned char addr = r[0];
  if (addr < 1 || addr > MAX_MODULES) return 0;
  IoData_t& d = ioData[addr - 1];
  RankedGuard g(d.lock);
  d.statusWord = le16(r + 4);
  for (int i = 0; i < 8; ++i) d.aiRaw[i] = le16(r + 6 + 2 * i);
  d.statusByte = r[22];
  // The report carries the input bits inverted: 0xFE is stored as 0x01, which read() returns as
  // true for the module's first input.
  d.diBits = uint8_t(~r[23]);
  for (int i = 0; i < 8; ++i) d.counters[i] = le32(r + 24 + 4 * i);
  d.valid = true;
  return 0;
}

// Turns a zero-based point of a device into a module row and the point on that module. The index
// is not range-checked here; callers compare the 1-based number with maxIndex() first.
int VynXelo::getDevInfoAndIoIdx(unsigned char devIndex, unsigned char index, IoType t,
                                unsigned char* row, unsigned char* moduleIndex) {
  if (row == nullptr || moduleIndex == nullptr) {
    xeloLog().error("getDevInfoAndIoIdx(): Invalid parameters");
    return -1;
  }
  XeloDevFields d;
  if (deviceCopy(devIndex, &d) < 0) return -1;
  if (d.devType == XELO16) {
    *row = uint8_t(d.primaryAddress - 1);
    *moduleIndex = index;
    return 0;
  }
  if (d.devType != XELO34) {
    xeloLog().error("getDevInfoAndIoIdx(): Invalid XELO device type");
    return -1;
  }
  // The split is the number of points on the primary half; the rest follow on the secondary.
  // Digital output index 4 stays on the primary, and index 6 becomes 6 - 5 = 1 on the secondary.
  int split;
  switch (t) {
    case IO_AO: split = 4; break;
    case IO_DO: split = 5; break;
    case IO_AI:
    case IO_DI: split = 8; break;
    default:
      xeloLog().error("getDevInfoAndIoIdx(): Invalid IO type for XELO34");
      return -1;
  }
  bool secondary = index >= split;
  *row = uint8_t((secondary ? d.secondaryAddress : d.primaryAddress) - 1);
  *moduleIndex = uint8_t(secondary ? index - split : index);
  return 0;
}

// Range of 1-based point numbers of a device per kind.
static int maxIndex(int devType, IoType t) {
  // Each XELO34 limit is twice the split in getDevInfoAndIoIdx(), so the highest number still fits
  // the secondary: digital output 10 is index 9, which becomes point 4.
  bool xb16 = devType == XELO16;
  switch (t) {
    case IO_AO: return xb16 ? 4 : 8;
    case IO_DO: return xb16 ? 4 : 10;
    default: return xb16 ? 8 : 16;
  }
}

// Selects the module row and input for a read of an online module with
// its modes up to date: 0, or -1.
int VynXelo::selectInput(unsigned char devIndex, unsigned char input, unsigned char* row,
                         unsigned char* idx, unsigned char* mode) {
  XeloDevFields d;
  if (deviceCopy(devIndex, &d) < 0) return -1;
  // Must come before the subtraction below, where input 0 would wrap to 255.
  if (input < 1 || input > maxIndex(d.devType, IO_AI)) return -1;
  if (getDevInfoAndIoIdx(devIndex, uint8_t(input - 1), IO_AI, row, idx) != 0) return -1;
  if (*row >= MAX_MODULES) return -1;
  IoDevFields m = snapModule(*row);
  // Until configUiMode() has had its request answered, sentUiModes may differ from what the module
  // applies, and a raw value could be converted with the wrong mode.
  if (!m.online || m.uiModeDirty) return -1;
  *mode = m.sentUiModes[*idx];
  return 0;
}

int VynXelo::read(unsigned char devIndex, unsigned char input, bool* value) {
  unsigned char row, idx, mode;
  if (value == nullptr || selectInput(devIndex, input, &row, &idx, &mode) != 0) return -1;
  if (mode != UI_MODE_DEFAULT && mode != UI_MODE_DIGITAL) {
    xeloLog().error("VynXelo::readInput(): Invalid digital input mode (%d).", mode);
    return -1;
  }
  RankedGuard g(ioData[row].lock);
  *value = (ioData[row].diBits >> idx & 1) != 0;
  return 0;
}

int VynXelo::read(unsigned char devIndex, unsigned char input, float* value) {
  unsigned char row, idx, mode;
  if (value == nullptr || selectInput(devIndex, input, &row, &idx, &mode) != 0) return -1;
  uint16_t raw;
  {
    RankedGuard g(ioData[row].lock);
    raw = ioData[row].aiRaw[idx];
  }
  if (mode == UI_MODE_VOLTAGE) {
    // Full scale is 10: raw 4095 gives 10.0 and raw 819 gives 2.0.
    double v = raw * 10.0 / 4095.0;
    *value = float(v < 0 ? 0 : v);
    return 0;
  }
  if (mode == UI_MODE_RESISTIVE) {
    // Raw 4095 would make the divisor below zero, so it returns the upper limit directly.
    if (raw > 4094) {
      *value = 100.0f;
      return 0;
    }
    // Ratio against a 10000 ohm reference, returned in thousands of ohms: raw 2047 gives 2047 *
    // 10000 / 2048, about 9995 ohms, returned as 9.995. From raw 3723 upwards the result exceeds
    // 100000 ohms and is capped at 100.
    float divisor = 4095.0f - float(raw);
    float ohms = float(double(raw) * 10000.0 / double(divisor));
    if (ohms < 0) *value = 0.0f;
    else if (ohms > 100000.0f) *value = 100.0f;
    else *value = ohms / 1000.0f;
    return 0;
  }
  xeloLog().error("VynXelo::readInput(): Invalid analog input mode (%d).", mode);
  return -1;
}

int VynXelo::getCounter(unsigned char devIndex, int input, unsigned int* value) {
  if (value == nullptr) {
    xeloLog().error("VynXelo::getCounter(): Invalid parameters");
    return -1;
  }
  XeloDevFields d;
  if (deviceCopy(devIndex, &d) < 0) return -1;
  if (input < 1 || input > maxIndex(d.devType, IO_AI)) return -1;
  unsigned char row, idx;
  if (getDevInfoAndIoIdx(devIndex, uint8_t(input - 1), IO_AI, &row, &idx) != 0 ||
      row >= MAX_MODULES)
    return -1;
  // Unlike read(), this checks neither the online state nor the input mode, so a silent module
  // still yields its last stored count.
  RankedGuard g(ioData[row].lock);
  *value = ioData[row].counters[idx];
  return 0;
}

// Records the wanted state without any exchange; updateOutput() later compares it with what was
// last written and sends the difference. 0 therefore means accepted, not yet on the output.
int VynXelo::write(unsigned char devIndex, unsigned char output, bool value) {
  XeloDevFields d;
  if (deviceCopy(devIndex, &d) < 0) return -1;
  if (output < 1 || output > maxIndex(d.devType, IO_DO)) return -1;
  unsigned char row, idx;
  if (getDevInfoAndIoIdx(devIndex, uint8_t(output - 1), IO_DO, &row, &idx) != 0 ||
      row >= MAX_MODULES)
    return -1;
  IoDev_t& m = ioDev[row];
  RankedGuard g(m.lock);
  if (!m.online) return -1;
  if (value) m.wantedDo = uint8_t(m.wantedDo | 1u << idx);
  else m.wantedDo = uint8_t(m.wantedDo & ~(1u << idx));
  return 0;
}

int VynXelo::write(unsigned char devIndex, unsigned char output, float value) {
  XeloDevFields d;
  if (deviceCopy(devIndex, &d) < 0) return -1;
  if (output < 1 || output > maxIndex(d.devType, IO_AO)) return -1;
  unsigned char row, idx;
  if (getDevInfoAndIoIdx(devIndex, uint8_t(output - 1), IO_AO, &row, &idx) != 0 ||
      row >= MAX_MODULES)
    return -1;
  IoDev_t& m = ioDev[row];
  RankedGuard g(m.lock);
  if (!m.online) return -1;
  // Kept as given, even out of range or NaN; aoCode() limits it when the request is built.
  m.wantedAo[idx] = value;
  return 0;
}

int VynXelo::setUiMode(unsigned char devIndex, unsigned char* modes) {
  if (!isRunning()) return -1;
  if (devIndex < 1 || devIndex > MAX_MODULES || modes == nullptr) {
    xeloLog().error("VynXelo::setUiMode() xeloDevAddr (%d) is invalid.", devIndex);
    return -1;
  }
  XeloDev_t& d = xeloDev[devIndex - 1];
  RankedGuard g(d.lock);
  if (!d.inUse) {
    xeloLog().error("VynXelo::setUiMode() xeloDevAddr (%d) is invalid.", devIndex);
    return -1;
  }
  // The caller's array must hold 8 modes for a XELO16 and 16 for a XELO34, the second 8 being for
  // the secondary. They are sent later, by configUiMode().
  memcpy(d.uiModes[0], modes, 8);
  if (d.devType == XELO34) memcpy(d.uiModes[1], modes + 8, 8);
  return 0;
}

// Common body of the four default-output calls; store selects the direction. The type must match
// the record, so the one-parameter form fails on a XELO34 and the two-parameter form on a XELO16.
static int defaultParams(unsigned char devIndex, DefOutputParam_t* p, DefOutputParam_t* s,
                         int devType, bool store) {
  if (!VynXelo::isRunning() || p == nullptr || (devType == XELO34 && s == nullptr) ||
      devIndex < 1 || devIndex > VynXelo::MAX_MODULES)
    return -1;
  XeloDev_t& d = VynXelo::xeloDev[devIndex - 1];
  RankedGuard g(d.lock);
  if (!d.inUse || d.devType != devType) return -1;
  if (store) {
    d.defaults[0] = *p;
    if (s != nullptr) d.defaults[1] = *s;
  } else {
    *p = d.defaults[0];
    if (s != nullptr) *s = d.defaults[1];
  }
  return 0;
}

int VynXelo::setDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p) {
  return defaultParams(devIndex, p, nullptr, XELO16, true);
}
int VynXelo::setDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p,
                                   DefOutputParam_t* s) {
  return defaultParams(devIndex, p, s, XELO34, true);
}
int VynXelo::getDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p) {
  return defaultParams(devIndex, p, nullptr, XELO16, false);
}
int VynXelo::getDefaultOutputParam(unsigned char devIndex, DefOutputParam_t* p,
                                   DefOutputParam_t* s) {
  return defaultParams(devIndex, p, s, XELO34, false);
}

int VynXelo::configUiMode(unsigned char row) {
  if (row >= MAX_MODULES) {
    xeloLog().error("VynXelo::configUiMode(): Invalid parameter");
    return -1;
  }
  if (!isRunning()) return -1;
  IoDevFields m = snapModule(row);
  if (m.deviceIndex >= MAX_MODULES) return -1;
  unsigned char modes[8];
  {
    XeloDev_t& d = xeloDev[m.deviceIndex];
    RankedGuard g(d.lock);
    memcpy(modes, d.uiModes[m.moduleType == MODULE_XB34_SECONDARY ? 1 : 0], 8);
  }
  // The dirty flag forces a send even when the modes match, as after remapInto(), when the
  // module's real modes are unknown.
  if (memcmp(modes, m.sentUiModes, 8) == 0 && !m.uiModeDirty) return 0;
  signed char req[MSG_LEN], reply[250];
  fillHeader(req, uint8_t(row + 1), MSG_LEN, MSG_UI_MODES);
  req[4] = 0;
  req[5] = 2;
  // Two modes share a byte, the even-indexed one in the high nibble: modes 1 and 2 become 0x12.
  for (int i = 0; i < 4; ++i)
    req[6 + i] = static_cast<signed char>((modes[2 * i] & 0xF) << 4 | (modes[2 * i + 1] & 0xF));
  if (sendRequest(req, MSG_LEN, reply, sizeof(reply)) != 0) return -1;
  // Recorded after a successful request, so a failure is tried again on the next call. The copy
  // that was sent is stored, so modes changed meanwhile still show as a difference.
  RankedGuard g(ioDev[row].lock);
  memcpy(ioDev[row].sentUiModes, modes, 8);
  ioDev[row].uiModeDirty = false;
  return 0;
}

int VynXelo::writeOutputs(unsigned char row, uint8_t dout, const float ao[4]) {
  signed char req[MSG_LEN], reply[250];
  fillHeader(req, uint8_t(row + 1), MSG_LEN, MSG_WRITE_OUTPUTS);
  req[4] = static_cast<signed char>(dout);
  uint16_t codes[4];
  for (int i = 0; i < 4; ++i) codes[i] = aoCode(ao[i]);
  packAnalog(codes, reinterpret_cast<unsigned char*>(req) + 5);
  return sendRequest(req, MSG_LEN, reply, sizeof(reply));
}

int VynXelo::updateOutput(unsigned char row) {
  if (row >= MAX_MODULES) return -1;
  IoDev_t& m = ioDev[row];
  RankedGuard g(m.lock);  // held for the whole exchange
  bool same;
  {
    // The ioData lock is taken inside the ioDev lock, and updateDefOutput() takes ioDev inside
    // xeloDev; new code must nest them in the same order.
    RankedGuard d(ioData[row].lock);
    same = m.wantedDo == ioData[row].writtenDo &&
           memcmp(m.wantedAo, ioData[row].writtenAo, sizeof(m.wantedAo)) == 0;
  }
  if (same && !m.outputDirty) return 0;
  float ao[4];
  memcpy(ao, m.wantedAo, sizeof(ao));
  uint8_t dout = m.wantedDo;
  // On failure the dirty flag and the written values stay as they were, so the next call sends
  // again. Since write() waits for the module lock, no new value can slip in before the flag is
  // cleared.
  if (writeOutputs(row, dout, ao) != 0) return -1;
  m.outputDirty = false;
  RankedGuard d(ioData[row].lock);
  ioData[row].writtenDo = dout;
  memcpy(ioData[row].writtenAo, ao, sizeof(ao));
  return 0;
}

int VynXelo::updateDefOutput(unsigned char row) {
  if (row >= MAX_MODULES) return -1;
  IoDevFields m = snapModule(row);
  if (m.deviceIndex >= MAX_MODULES) return -1;
  XeloDev_t& d = xeloDev[m.deviceIndex];
  RankedGuard g(d.lock);
  // The secondary of a XELO34 is recognised by its address and takes the second parameter set; any
  // other module takes the first.
  DefOutputParam_t want = (d.devType == XELO34 && row + 1 == d.secondaryAddress) ? d.defaults[1]
                                                                                 : d.defaults[0];
  bool same;
  {
    RankedGuard mg(ioDev[row].lock);
    same = want == ioDev[row].sentDefaults && !ioDev[row].defOutputDirty;
  }
  if (same) return 0;
  // Polling is paused so that no poll falls between the start message and the parameters that
  // follow it.
  disablePoll();
  signed char req[15], reply[250];
  fillHeader(req, uint8_t(row + 1), MSG_LEN, MSG_DEFAULTS_START);
  int r = sendRequest(req, MSG_LEN, reply, sizeof(reply));
  if (r == 0) {
    fillHeader(req, uint8_t(row + 1), 15, MSG_DEFAULTS);
    // A disabled default is sent as timeout 0. Timeouts go low byte first: 300 becomes 0x2C 0x01.
    uint16_t st = want.enableStartupDefaults ? uint16_t(want.startupTimeout) : 0;
    uint16_t cl = want.enableCommLossDefaults ? uint16_t(want.commLossTimeout) : 0;
    req[4] = static_cast<signed char>(st & 0xFF);
    req[5] = static_cast<signed char>(st >> 8);
    req[6] = static_cast<signed char>(cl & 0xFF);
    req[7] = static_cast<signed char>(cl >> 8);
    req[8] = static_cast<signed char>(want.doDefaults);
    uint16_t codes[4];
    for (int i = 0; i < 4; ++i) codes[i] = aoCode(want.aoDefaults[i]);
    packAnalog(codes, reinterpret_cast<unsigned char*>(req) + 9);
    r = sendRequest(req, 15, reply, sizeof(reply));
  }
  // Reached after a failed request too; returning earlier would leave polling paused.
  enablePoll();
  if (r != 0) return -1;
  RankedGuard mg(ioDev[row].lock);
  ioDev[row].sentDefaults = want;
  ioDev[row].defOutputDirty = false;
  return 0;
}

}  // namespace corvane
