// The BACnet device that vynbacnet presents: its Device object and the
// application's objects (ObjectMap.h), the services it answers and the
// change-of-value subscriptions it keeps.
//
// Services: Who-Is / I-Am (with instance range limits), Who-Has / I-Have,
// ReadProperty, ReadPropertyMultiple (ALL, REQUIRED, OPTIONAL),
// WriteProperty and WritePropertyMultiple (with priority), SubscribeCOV and
// SubscribeCOVProperty (confirmed or unconfirmed notifications, lifetimes,
// cancellation). Any other confirmed service is rejected
// (unrecognized-service); other unconfirmed services are ignored. A request
// that does not parse is rejected (invalid-tag, missing-required-parameter,
// too-many-arguments); a segmented request, and a reply larger than the
// client's or this device's maximum APDU (1476 bytes), are aborted with
// segmentation-not-supported: the device does not segment. A datagram
// that is not BACnet/IP, a network-layer message and a message routed to
// another network are dropped; a BVLC function the device does not serve
// (it keeps no broadcast or foreign-device table) gets its BVLC-Result NAK.
//
// Values: the engine's change-of-value reports fill a cache of every slot
// the objects read (update()); reads are answered from it, so a read costs
// no engine round trip, and notifications go out when a report changes a
// subscribed object. Writes go to the engine through EngineWriter and,
// when it acknowledges, into the cache.
//
// Answers to Who-Is and Who-Has are broadcast when the request came from
// the device's own UDP port (every BACnet/IP device listens there) and sent
// to the requester otherwise, since a client on another port does not
// receive the port's broadcasts.
//
// Not thread-safe: the caller serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacnetCodec.h"
#include "BacnetConfig.h"
#include "HostProtocol.h"
#include "ObjectMap.h"

namespace bacnet {

struct Address {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

struct Datagram {
  Address to;
  std::vector<uint8_t> bytes;
};

// Writes one slot value to the engine: 0, the engine's error code, or -1
// when the engine did not answer.
class EngineWriter {
 public:
  virtual ~EngineWriter() = default;
  virtual int write(uint16_t comp, uint8_t slot, const host::Value& v) = 0;
};

class Device final {
 public:
  static constexpr uint16_t MAX_APDU = 1476;
  static constexpr size_t MAX_SUBSCRIPTIONS = 4096;

  // REQUIRES: engine outlives the device.
  Device(const BacnetConfig& config, Address self, Address broadcast, EngineWriter& engine);

  // Replaces the objects (after reading the component tree). The database
  // revision counts up when the set of objects or their names changed;
  // subscriptions of objects that are gone end.
  void setObjects(std::vector<BacObject> objects, const std::string& appName, const std::string& appVersion);
  // Forgets every cached value (the engine is gone: every object reports a
  // communication failure until its reports come again); subscribers
  // whose object's flags change by it are notified.
  void engineLost(int64_t nowMs, std::vector<Datagram>& out);
  // A value from the engine's reports; notifications it causes are
  // appended to `out`.
  void update(uint16_t comp, uint8_t slot, const host::Value& v, int64_t nowMs, std::vector<Datagram>& out);
  // One datagram from the network; the answers are appended to `out`.
  void handle(const uint8_t* data, size_t size, Address from, int64_t nowMs, std::vector<Datagram>& out);
  // Ends the subscriptions whose lifetime ran out, and sends again the
  // confirmed notifications not yet answered (every APDU timeout, up to
  // the number of retries, then drops them).
  void tick(int64_t nowMs, std::vector<Datagram>& out);
  // The I-Am broadcast (start-up, and after the object list changed).
  void announce(std::vector<Datagram>& out) const;

  const std::vector<BacObject>& objects() const { return objects_; }
  uint32_t databaseRevision() const { return databaseRevision_; }
  size_t subscriptionCount() const { return subs_.size(); }
  size_t unansweredNotifications() const { return pending_.size(); }
  // The cached value of a slot, or nullptr.
  const host::Value* value(uint16_t comp, uint8_t slot) const;
  // The slots the objects read: component id -> slot ids.
  std::map<uint16_t, std::vector<uint8_t>> slotsToSubscribe() const;
  uint32_t deviceId() const { return objectId(OBJ_DEVICE, static_cast<uint32_t>(config_.instance)); }
  const std::string& deviceName() const { return deviceName_; }

 private:
  struct Error {
    uint8_t cls = 0;
    uint8_t code = 0;
  };
  struct Request;
  struct Subscription {
    Address addr;
    Npdu route;  // the subscriber's network address, when routed
    uint32_t pid = 0;
    uint32_t object = 0;
    bool confirmed = false;
    int64_t expiresMs = 0;  // 0: never
    bool propertyOnly = false;  // SubscribeCOVProperty
    uint32_t property = 0;
    bool hasIncrement = false;
    float increment = 0;
    bool sent = false;
    double lastValue = 0;
    uint8_t lastFlags = 0;
  };

  const BacObject* find(uint32_t oid) const;
  bool isDevice(uint32_t oid) const;
  // Encodes a property's value (or one element of an array).
  bool readProperty(const BacObject* o, uint32_t prop, uint32_t index, Writer& w, Error& e) const;
  std::vector<uint32_t> propertyList(const BacObject* o, bool required, bool optional) const;
  bool writeProperty(const BacObject* o, uint32_t prop, uint32_t index, const AppValue& v, bool hasPriority,
                     uint32_t priority, Error& e);

  void whoIs(Reader& r, const Address& from, const Npdu& n, std::vector<Datagram>& out);
  void whoHas(Reader& r, const Address& from, const Npdu& n, std::vector<Datagram>& out);
  void confirmed(const Apdu& a, const Npdu& n, const Address& from, int64_t nowMs, std::vector<Datagram>& out);

  // Present value and status of an object as numbers (for COV).
  double presentNumber(const BacObject& o) const;
  uint8_t statusFlags(const BacObject& o) const;
  uint8_t statusByte(const BacObject& o) const;
  uint32_t reliability(const BacObject& o) const;
  EnumStates states(const BacObject& o) const;
  void encodePresentValue(const BacObject& o, const host::Value* v, Writer& w) const;
  void notify(Subscription& s, const BacObject& o, int64_t nowMs, std::vector<Datagram>& out);
  static constexpr size_t MAX_PENDING = 1024;

  BacnetConfig config_;
  Address self_;
  Address broadcast_;
  EngineWriter& engine_;
  std::vector<BacObject> objects_;
  std::unordered_map<uint32_t, size_t> byId_;
  std::unordered_map<uint32_t, std::vector<size_t>> bySlot_;  // comp << 8 | slot -> objects reading it
  std::unordered_map<uint32_t, host::Value> values_;
  std::vector<Subscription> subs_;
  struct Pending {
    Datagram datagram;
    uint8_t invokeId = 0;
    int64_t dueMs = 0;
    int retries = 0;
  };
  std::vector<Pending> pending_;  // confirmed notifications awaiting their ack
  std::string deviceName_;
  std::string appVersion_;
  uint32_t databaseRevision_ = 1;
  bool haveObjects_ = false;
  uint8_t nextInvokeId_ = 0;
};

}  // namespace bacnet
