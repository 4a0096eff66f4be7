// The two readers of remote-I/O traffic: ovrlsim's trunk taking driver
// commands and module messages from the engine side, and the engine's
// receive path taking reports and offline notices from the driver.
// Input: byte 0 picks the command (six driver commands, or a raw command
// word from bytes 1..4), the rest is the data block.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "Trunk.h"
#include "platform/OvrlWire.h"
#include "xelo/VynXelo.h"

namespace ovrl = platform::ovrl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovrlsim::Trunk* trunk = [] {
    auto* t = new ovrlsim::Trunk;
    t->configure("xb16 name=a uid=0102030405A6 address=1\n"
                 "xb34 name=b uid=1112131415B6 address=2 address2=3\n");
    return t;
  }();
  if (size < 1) return 0;
  static const uint32_t cmds[] = {ovrl::CMD_SEND_REQUEST, ovrl::CMD_DISCOVER,
                                  ovrl::CMD_ENABLE_POLL, ovrl::CMD_DISABLE_POLL,
                                  ovrl::CMD_SET_PARAM, ovrl::CMD_SEND_REQUEST};
  uint32_t cmd = cmds[data[0] % 6];
  if (data[0] >= 0xF0 && size >= 5) cmd = ovrl::getU32(data + 1);
  uint8_t block[ovrl::MAX_DATA] = {};
  size_t n = size - 1 < sizeof(block) ? size - 1 : sizeof(block);
  memcpy(block, data + 1, n);
  uint32_t len = cmd == ovrl::CMD_WAIT_STATUS ? 0 : ovrl::dataSize(cmd);
  if (len > 0 && len <= sizeof(block)) trunk->devctl(cmd, block, len);
  // A polled module's report, if one became due, goes nowhere; take it.
  uint8_t report[64];
  trunk->takeReport(report);

  unsigned char buf[250] = {};
  memcpy(buf, data + 1, size - 1 < sizeof(buf) ? size - 1 : sizeof(buf));
  corvane::VynXelo::handleReport(buf);
  return 0;
}
