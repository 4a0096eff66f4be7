// The application's view of one remote module: Xelo16Device for an XB-16,
// Xelo34Device for an XB-34 pair, both derived from XeloDevice.
//
// A device is mapped to its module(s) at start from its saved slots (UID,
// addresses) through the protocol engine's start-time mapping, or later by
// the host: after each discovery the device publishes the unmapped modules
// of its model in `matchList`; the host writes one entry into `matchInfo`
// (action byte 1 winks it, anything else maps it, or completes a
// replacement of a mapped device that is down). A change of `discoverReq`
// starts a discovery, and a replacement when the device is mapped.
//
// Every scan the device refreshes the match list and its status (down
// unless mapped with all its modules online and not being replaced;
// each change goes to every child point), and, while up, hands the engine
// the universal-input modes and default-output parameters its child points
// want. The engine's device index is found from `devAddress` (the primary
// module's address). Engine thread only.
#pragma once

#include <cstdint>
#include <limits>  // the generated clamps

#include "core/Component.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloIoInUseUtil.h"

namespace corvane {

class XeloDevice : public core::Component {
#include "corvane.xelo/XeloDevice_slots_auto.h"

 public:
  static constexpr int DISABLED = 0x01;
  static constexpr int FAULT = 0x02;
  static constexpr int DOWN = 0x04;
  // matchInfo: bytes 0..11 a DevMatchInfo_t, byte 13 the action.
  static constexpr int MATCH_ACTION_BYTE = 13;
  static constexpr uint8_t MATCH_ACTION_WINK = 1;
  static constexpr int MAX_MATCH_ENTRIES = 16;
  static constexpr int UID_TEXT_LENGTH = 12;

  // Numbers the published match lists (wraps).
  static uint8_t discoverCounter;
  // Discoveries the devices have started (wraps): every device publishes
  // its list at the end of one, even if it never saw that discovery run.
  static uint32_t discoveriesStarted;

  // The component as a device (an Xelo16Device or Xelo34Device), or nullptr.
  static XeloDevice* from(core::Component& c);

  void start() override;
  // Frees the device's modules and record in the engine.
  void stop() override;
  void changed(const core::Slot& s) override;
  void execute() override;
  void invokeVoid(const core::Slot& s) override;

  // wink: the primary module's output 1 blinks, when mapped and up.
  virtual void doWink();
  // ping: all modules are pinged; down follows the answer.
  virtual void doPing();
  // Whether a point index names a terminal of the model.
  virtual bool isAIIndexValid(int) const { return false; }
  virtual bool isAOIndexValid(int) const { return false; }
  virtual bool isDIIndexValid(int) const { return false; }
  virtual bool isDOIndexValid(int) const { return false; }

  // Mapped at start or by a match, or its mapping deferred to the next
  // discovery.
  bool isInitialized() const { return initialized_; }
  DevType devType() const { return devType_; }
  // The engine's index of the device (VynXelo::getDevIndex of devAddress),
  // -1 when the engine holds no such device.
  int engineIndex() const;
  XeloIoInUseUtil& inUse() { return inUse_; }

  // The engine's start-time mapping of a record built from the slots.
  int initDevice(XeloDev_t* dev);
  void updateStatus();
  void updateMatchList();
  void emptyMatchList();
  // Hands `status` to every child point from firstChild on.
  void propagateStatus(unsigned short firstChild);
  // The six UID bytes of the `uid` text (zeros unless it is 12 characters;
  // a pair that is no hexadecimal number is passed over).
  void initUid(unsigned char* uid);
  // Writes `uid` as 12 upper-case hexadecimal digits.
  void setUid(unsigned char* uid, unsigned char len);
  void initVersion(DevType t, DevMatchInfo_t* info);

  explicit XeloDevice(DevType t = XELO16) : devType_(t) {}

 protected:

  // The module address slot(s): from them into a record, and from a match.
  virtual void loadAddresses(XeloDev_t& /*dev*/) const {}
  virtual void storeAddresses(const DevMatchInfo_t& /*info*/) {}
  int uiCount() const { return devType_ == XELO34 ? 16 : 8; }

 private:
  void matchRequest();
  void discoverRequest();
  void handOverModes();
  void handOverDefaults();

  DevType devType_;
  bool initialized_ = false;
  bool lastDiscoverFinished_ = false;
  uint32_t discoveriesSeen_ = 0;
  unsigned char uiModes_[16] = {};
  XeloIoInUseUtil inUse_;
};

class Xelo16Device final : public XeloDevice {
#include "corvane.xelo/Xelo16Device_slots_auto.h"

 public:
  Xelo16Device() : XeloDevice(XELO16) {}
  bool isAIIndexValid(int i) const override { return i >= 1 && i <= 8; }
  bool isAOIndexValid(int i) const override { return i >= 1 && i <= 4; }
  bool isDIIndexValid(int i) const override { return i >= 1 && i <= 8; }
  bool isDOIndexValid(int i) const override { return i >= 1 && i <= 4; }

 protected:
  void loadAddresses(XeloDev_t& dev) const override;
  void storeAddresses(const DevMatchInfo_t& info) override;
};

class Xelo34Device final : public XeloDevice {
#include "corvane.xelo/Xelo34Device_slots_auto.h"

 public:
  Xelo34Device() : XeloDevice(XELO34) {}
  bool isAIIndexValid(int i) const override { return i >= 1 && i <= 16; }
  bool isAOIndexValid(int i) const override { return i >= 1 && i <= 8; }
  bool isDIIndexValid(int i) const override { return i >= 1 && i <= 16; }
  bool isDOIndexValid(int i) const override { return i >= 1 && i <= 10; }

 protected:
  void loadAddresses(XeloDev_t& dev) const override;
  void storeAddresses(const DevMatchInfo_t& info) override;
};

}  // namespace corvane
