/*
 * Answers BACnet/IP datagrams for a set of engine slots and tells subscribers when values change.
 * setObjects(), update() and engineLost() maintain the object table, its two indexes and a cache
 * of slot values; reads are answered from that cache, while writes go to the engine first and then
 * into it. handle() strips the link, network and application headers and passes on to whoIs(),
 * whoHas() or confirmed(). notify() builds the notices for subscribers, and tick() repeats
 * unanswered ones and drops expired subscriptions. Outgoing datagrams are appended to the caller's
 * list rather than sent here.
 */
#include "Device.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "BacnetIds.h"

namespace bacnet {

namespace {

constexpr uint8_t STATUS_DISABLED = core::wire::STATUS_DISABLED;
constexpr uint8_t STATUS_FAULT = core::wire::STATUS_FAULT;
constexpr uint8_t STATUS_DOWN = core::wire::STATUS_DOWN;
constexpr uint8_t STATUS_STALE = core::wire::STATUS_STALE;
constexpr uint8_t STATUS_OVERRIDDEN = core::wire::STATUS_OVERRIDDEN;
constexpr uint8_t STATUS_NULL = core::wire::STATUS_NULL;

// Reported in I-Am and in the Device object; it has to agree with confirmed(), which aborts
// segmented requests and answers that are too long.
constexpr uint32_t SEGMENTATION_NONE = 3;
// Besides being reported as a property, this is the wait before tick() repeats a confirmed
// notification.
constexpr uint32_t APDU_TIMEOUT_MS = 3000;
constexpr uint32_t APDU_RETRIES = 3;
// Engine error: the slot is the target of a link (owned by it).
constexpr int ENGINE_PROP_NOT_WRITEABLE = 10;
// Object types this device holds (Protocol_Object_Types_Supported).
constexpr uint16_t SUPPORTED_TYPES[] = {OBJ_ANALOG_INPUT, OBJ_ANALOG_OUTPUT, OBJ_ANALOG_VALUE, OBJ_BINARY_INPUT,
                                        OBJ_BINARY_OUTPUT, OBJ_BINARY_VALUE, OBJ_DEVICE, OBJ_MULTI_STATE_VALUE};
// The object type number is used as an index into a bit vector of this size, so an entry of
// SUPPORTED_TYPES has to stay below it.
constexpr size_t OBJECT_TYPE_BITS = 60;
// States of a Multi-state Value without an enumeration text.
constexpr uint32_t DEFAULT_STATES = 255;

// The slot takes the low 8 bits and the component the bits above, so pairs cannot collide:
// component 5, slot 3 gives 0x0503.
uint32_t key(uint16_t comp, uint8_t slot) { return static_cast<uint32_t>(comp) << 8 | slot; }

double number(const host::Value& v) { return host::Value::isFloatType(v.typeId) ? v.d : static_cast<double>(v.i); }

// Has to name the same properties that readProperty() answers through its array helper; one left
// out here would refuse an index.
bool isArray(uint32_t prop) {
  return prop == PROP_OBJECT_LIST || prop == PROP_PRIORITY_ARRAY || prop == PROP_STATE_TEXT ||
         prop == PROP_PROPERTY_LIST;
}

bool inRange(uint32_t instance, bool limited, uint32_t low, uint32_t high) {
  return !limited || (instance >= low && instance <= high);
}

// The plain error form. WritePropertyMultiple builds its own, because it must also name the write
// that failed.
void writeError(Writer& w, uint8_t invokeId, uint8_t service, uint8_t cls, uint8_t code) {
  w.u8(PDU_ERROR << 4);
  w.u8(invokeId);
  w.u8(service);
  w.appEnumerated(cls);
  w.appEnumerated(code);
}

}  // namespace

struct Device::Request {
  const Npdu* npdu;
  Address from;
};

Device::Device(const BacnetConfig& config, Address self, Address broadcast, EngineWriter& engine)
    : config_(config), self_(self), broadcast_(broadcast), engine_(engine) {}

// Replaces the object table and rebuilds both indexes. The comparison goes position by position,
// so the same objects in another order count as a change. The value cache is kept, so slots that
// survive a rescan still have their last values.
void Device::setObjects(std::vector<BacObject> objects, const std::string& appName, const std::string& appVersion) {
  deviceName_ = config_.name.empty() ? appName : config_.name;
  appVersion_ = appVersion;
  bool changed = objects.size() != objects_.size();
  for (size_t i = 0; !changed && i < objects.size(); ++i) {
    changed = objects[i].objectId() != objects_[i].objectId() || objects[i].name != objects_[i].name ||
              objects[i].writable != objects_[i].writable;
  }
  // The first table is the starting point and not a change, so the revision moves from the second
  // one on.
  if (changed && haveObjects_) ++databaseRevision_;
  haveObjects_ = true;
  objects_ = std::move(objects);
  // Both maps hold positions in objects_, which mean nothing once the table has been replaced.
  byId_.clear();
  bySlot_.clear();
  for (size_t i = 0; i < objects_.size(); ++i) {
    byId_[objects_[i].objectId()] = i;
    // Several objects may use one slot, hence a list of positions per key.
    for (uint8_t s : objects_[i].slots) bySlot_[key(objects_[i].comp, s)].push_back(i);
  }
  // find() looks in byId_, so this has to come after the rebuild. Subscriptions to objects that
  // are gone end without a notification.
  std::erase_if(subs_, [&](const Subscription& s) { return find(s.object) == nullptr; });
}

// Null means that no value is cached for the slot, either because none came in or because
// engineLost() emptied the cache.
const host::Value* Device::value(uint16_t comp, uint8_t slot) const {
  const auto it = values_.find(key(comp, slot));
  return it == values_.end() ? nullptr : &it->second;
}

// Groups the slots by component and names a slot once even when several objects use it.
std::map<uint16_t, std::vector<uint8_t>> Device::slotsToSubscribe() const {
  std::map<uint16_t, std::vector<uint8_t>> m;
  for (const BacObject& o : objects_) {
    std::vector<uint8_t>& v = m[o.comp];
    for (uint8_t s : o.slots) {
      if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
    }
  }
  return m;
}

// The pointer leads into objects_ and is good until the next setObjects().
const BacObject* Device::find(uint32_t oid) const {
  const auto it = byId_.find(oid);
  return it == byId_.end() ? nullptr : &objects_[it->second];
}

// The wildcard instance 4194303 also means this device, which lets a client read it before knowing
// its number.
bool Device::isDevice(uint32_t oid) const {
  return objectType(oid) == OBJ_DEVICE &&
         (objectInstance(oid) == static_cast<uint32_t>(config_.instance) || objectInstance(oid) == MAX_INSTANCE);
}

// ---- values --------------------------------------------------------------------

uint8_t Device::statusByte(const BacObject& o) const {
  const host::Value* v = value(o.comp, o.slot);
  if (v == nullptr) return STATUS_DOWN;  // no report from the engine yet
  // A type without a status has nothing to report and counts as having no flags set.
  return host::Value::isStatusType(v->typeId) ? v->status : 0;
}

// The order of the tests is the precedence: lost communication outranks a fault, and a fault
// outranks a null. A slot that is both down and faulty therefore reports 12 and not 7.
uint32_t Device::reliability(const BacObject& o) const {
  const uint8_t s = statusByte(o);
  if ((s & (STATUS_DOWN | STATUS_STALE)) != 0) return 12;  // communication-failure
  if ((s & STATUS_FAULT) != 0) return 7;                   // unreliable-other
  if ((s & STATUS_NULL) != 0) {
    const bool input = o.type == OBJ_ANALOG_INPUT || o.type == OBJ_BINARY_INPUT;
    return input ? 1 : 6;  // no-sensor, no-output
  }
  return 0;  // no-fault-detected
}

// Derives the flags from the engine's status bits. A slot that is faulty and disabled gives 0x02 |
// 0x08 = 0x0A; the in-alarm bit stays clear.
uint8_t Device::statusFlags(const BacObject& o) const {
  const uint8_t s = statusByte(o);
  uint8_t flags = 0;  // bit 0 in-alarm, 1 fault, 2 overridden, 3 out-of-service
  // A slot without a cached value lands here too: statusByte() calls it down, which makes
  // reliability 12 and sets the fault flag.
  if (reliability(o) != 0) flags |= 0x02;
  if ((s & STATUS_OVERRIDDEN) != 0) flags |= 0x04;
  if ((s & STATUS_DISABLED) != 0) flags |= 0x08;
  return flags;
}

// The enumeration text comes from the object itself, or from a slot of the component when
// enumRange is not 255. Once that slot has a cached value its text replaces the object's; until
// then the object's own is used. It is parsed anew on each call, so a changed text takes effect at
// once.
EnumStates Device::states(const BacObject& o) const {
  std::string text = o.enumList;
  if (o.enumRange != 255) {
    if (const host::Value* v = value(o.comp, o.enumRange)) {
      // A text slot holds its terminating NUL.
      text.assign(v->bytes.begin(), std::find(v->bytes.begin(), v->bytes.end(), 0));
    }
  }
  return parseEnumStates(text);
}

// Gives 0 when nothing is cached; the fault flag from statusFlags() is what tells that 0 from a
// real one.
double Device::presentNumber(const BacObject& o) const {
  const host::Value* v = value(o.comp, o.slot);
  return v == nullptr ? 0 : number(*v);
}

// The value is passed in separately from the object, because Priority_Array and Relinquish_Default
// encode other slots of the object by the same rules as its present value.
void Device::encodePresentValue(const BacObject& o, const host::Value* v, Writer& w) const {
  const double n = v == nullptr ? 0 : number(*v);
  switch (o.kind) {
    case Kind::ANALOG:
      w.appReal(static_cast<float>(n));
      return;
    case Kind::BINARY:
      w.appEnumerated(n != 0 ? 1 : 0);
      return;
    case Kind::MULTI_STATE: {
      const EnumStates s = states(o);
      if (s.values.empty()) {
        // States count from 1 while the engine's value counts from 0: 0 becomes state 1 and 254
        // becomes state 255. A negative value, or one of 255 and above, is sent as state 1, since
        // state 0 does not exist.
        w.appUnsigned(n >= 0 && n < DEFAULT_STATES ? static_cast<uint32_t>(n) + 1 : 1);
        return;
      }
      // The state is the position in the enumeration and not the value: with values 0, 5 and 10, a
      // present value of 5 is state 2.
      for (size_t i = 0; i < s.values.size(); ++i) {
        if (static_cast<double>(s.values[i]) == n) {
          w.appUnsigned(static_cast<uint32_t>(i + 1));
          return;
        }
      }
      w.appUnsigned(1);  // a value outside the enumeration: reliability says nothing of it
      return;
    }
  }
}

// ---- properties ------------------------------------------------------------

std::vector<uint32_t> Device::propertyList(const BacObject* o, bool required, bool optional) const {
  // This list is also the gate for readProperty(), writeProperty() and SubscribeCOVProperty: a
  // property handled further down but not named here is answered as unknown. The two halves are
  // kept apart for the "required" and "optional" selections of ReadPropertyMultiple.
  std::vector<uint32_t> req, opt;
  if (o == nullptr) {
    req = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_SYSTEM_STATUS, PROP_VENDOR_NAME,
           PROP_VENDOR_IDENTIFIER, PROP_MODEL_NAME, PROP_FIRMWARE_REVISION, PROP_APPLICATION_SOFTWARE_VERSION,
           PROP_PROTOCOL_VERSION, PROP_PROTOCOL_REVISION, PROP_PROTOCOL_SERVICES_SUPPORTED,
           PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, PROP_OBJECT_LIST, PROP_MAX_APDU_LENGTH_ACCEPTED,
           PROP_SEGMENTATION_SUPPORTED, PROP_APDU_TIMEOUT, PROP_NUMBER_OF_APDU_RETRIES, PROP_DEVICE_ADDRESS_BINDING,
           PROP_DATABASE_REVISION, PROP_PROPERTY_LIST};
    opt = {PROP_DESCRIPTION, PROP_LOCATION, PROP_LOCAL_DATE, PROP_LOCAL_TIME, PROP_UTC_OFFSET};
  } else {
    req = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PRESENT_VALUE, PROP_STATUS_FLAGS,
           PROP_EVENT_STATE, PROP_OUT_OF_SERVICE};
    opt = {PROP_DESCRIPTION, PROP_RELIABILITY};
    if (o->kind == Kind::ANALOG) {
      req.push_back(PROP_UNITS);
      opt.push_back(PROP_COV_INCREMENT);
    }
    if (o->type == OBJ_BINARY_INPUT || o->type == OBJ_BINARY_OUTPUT) req.push_back(PROP_POLARITY);
    if (o->kind == Kind::BINARY) {
      opt.push_back(PROP_ACTIVE_TEXT);
      opt.push_back(PROP_INACTIVE_TEXT);
    }
    if (o->kind == Kind::MULTI_STATE) {
      req.push_back(PROP_NUMBER_OF_STATES);
      opt.push_back(PROP_STATE_TEXT);
    }
    // Output objects carry these two even when they take no commands. Their priority array then
    // reads as sixteen nulls.
    if (o->commandable || o->type == OBJ_ANALOG_OUTPUT || o->type == OBJ_BINARY_OUTPUT) {
      req.push_back(PROP_PRIORITY_ARRAY);
      req.push_back(PROP_RELINQUISH_DEFAULT);
    }
    req.push_back(PROP_PROPERTY_LIST);
  }
  std::vector<uint32_t> out;
  if (required) out = req;
  if (optional) out.insert(out.end(), opt.begin(), opt.end());
  return out;
}

// Appends the property's value to w, or returns false with e set and nothing appended. A null o
// means the Device object. Tags around the value are the caller's, so a caller that has already
// opened one must rewind it on failure.
bool Device::readProperty(const BacObject* o, uint32_t prop, uint32_t index, Writer& w, Error& e) const {
  const std::vector<uint32_t> all = propertyList(o, true, true);
  if (std::find(all.begin(), all.end(), prop) == all.end()) {
    e = {CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY};
    return false;
  }
  if (index != ARRAY_ALL && !isArray(prop)) {
    e = {CLASS_PROPERTY, ERR_PROPERTY_IS_NOT_AN_ARRAY};
    return false;
  }
  // Arrays: index 0 is the length, 1..n one element, none the whole array.
  auto array = [&](size_t count, auto element) {
    // With three elements, index 0 writes the number 3, index 2 writes the second element and
    // index 4 is an error.
    if (index == 0) {
      w.appUnsigned(static_cast<uint32_t>(count));
      return true;
    }
    if (index != ARRAY_ALL) {
      // Index 0 was dealt with above, so past this test index - 1 lies within the array.
      if (index > count) {
        e = {CLASS_PROPERTY, ERR_INVALID_ARRAY_INDEX};
        return false;
      }
      element(index - 1);
      return true;
    }
    // The elements follow one another without a count; the closing tag written by the caller marks
    // the end.
    for (size_t i = 0; i < count; ++i) element(i);
    return true;
  };
  switch (prop) {
    case PROP_OBJECT_IDENTIFIER:
      w.appObjectId(o == nullptr ? deviceId() : o->objectId());
      return true;
    case PROP_OBJECT_NAME:
      w.appString(o == nullptr ? deviceName_ : o->name);
      return true;
    case PROP_OBJECT_TYPE:
      w.appEnumerated(o == nullptr ? static_cast<uint32_t>(OBJ_DEVICE) : o->type);
      return true;
    case PROP_PROPERTY_LIST: {
      std::vector<uint32_t> list;
      for (uint32_t p : all) {
        // BACnet leaves these four out of Property_List, so the list is shorter than what
        // propertyList() returned.
        if (p != PROP_OBJECT_IDENTIFIER && p != PROP_OBJECT_NAME && p != PROP_OBJECT_TYPE && p != PROP_PROPERTY_LIST)
          list.push_back(p);
      }
      return array(list.size(), [&](size_t i) { w.appEnumerated(list[i]); });
    }
    case PROP_DESCRIPTION:
      w.appString(o == nullptr ? config_.description : o->description);
      return true;
    default:
      break;
  }
  if (o == nullptr) {
    switch (prop) {
      case PROP_SYSTEM_STATUS:
        w.appEnumerated(0);  // operational
        return true;
      case PROP_VENDOR_NAME:
        w.appString("vynengine");
        return true;
      case PROP_VENDOR_IDENTIFIER:
        w.appUnsigned(static_cast<uint32_t>(config_.vendorId));
        return true;
      case PROP_MODEL_NAME:
        w.appString("vynbacnet");
        return true;
      case PROP_FIRMWARE_REVISION:
        w.appString(VYN_VERSION);
        return true;
      case PROP_APPLICATION_SOFTWARE_VERSION:
        w.appString(appVersion_);
        return true;
      case PROP_PROTOCOL_VERSION:
        w.appUnsigned(1);
        return true;
      case PROP_PROTOCOL_REVISION:
        w.appUnsigned(14);
        return true;
      case PROP_PROTOCOL_SERVICES_SUPPORTED: {
        std::vector<bool> bits(SERVICE_BITS, false);
        for (uint8_t b : {BIT_SUBSCRIBE_COV, BIT_READ_PROPERTY, BIT_READ_PROPERTY_MULTIPLE, BIT_WRITE_PROPERTY,
                          BIT_WRITE_PROPERTY_MULTIPLE, BIT_I_AM, BIT_I_HAVE, BIT_WHO_HAS, BIT_WHO_IS,
                          BIT_SUBSCRIBE_COV_PROPERTY})
          bits[b] = true;
        w.appBitString(bits);
        return true;
      }
      case PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED: {
        std::vector<bool> bits(OBJECT_TYPE_BITS, false);
        for (uint16_t t : SUPPORTED_TYPES) bits[t] = true;
        w.appBitString(bits);
        return true;
      }
      case PROP_OBJECT_LIST:
        // The device itself is element 1, so the others shift by one: three objects make a length
        // of 4, and index 2 is objects_[0].
        return array(objects_.size() + 1,
                     [&](size_t i) { w.appObjectId(i == 0 ? deviceId() : objects_[i - 1].objectId()); });
      case PROP_MAX_APDU_LENGTH_ACCEPTED:
        w.appUnsigned(MAX_APDU);
        return true;
      case PROP_SEGMENTATION_SUPPORTED:
        w.appEnumerated(SEGMENTATION_NONE);
        return true;
      case PROP_APDU_TIMEOUT:
        w.appUnsigned(APDU_TIMEOUT_MS);
        return true;
      case PROP_NUMBER_OF_APDU_RETRIES:
        w.appUnsigned(APDU_RETRIES);
        return true;
      case PROP_DEVICE_ADDRESS_BINDING:
        return true;  // an empty list: the device binds no other device
      case PROP_DATABASE_REVISION:
        w.appUnsigned(databaseRevision_);
        return true;
      case PROP_LOCATION:
        w.appString(config_.location);
        return true;
      case PROP_LOCAL_DATE:
      case PROP_LOCAL_TIME:
      case PROP_UTC_OFFSET: {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        if (prop == PROP_LOCAL_DATE) {
          // tm counts years from 1900, months from 0 and Sunday as 0, while BACnet numbers the
          // weekdays from Monday as 1 to Sunday as 7.
          w.appDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_wday == 0 ? 7 : local.tm_wday);
        } else if (prop == PROP_LOCAL_TIME) {
          // Nanoseconds to hundredths: 250000000 / 10000000 = 25.
          w.appTime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 10000000));
        } else {
          // Minutes to add to local time for UTC: positive west of Greenwich.
          w.appSigned(static_cast<int32_t>(-local.tm_gmtoff / 60));
        }
        return true;
      }
      default:
        e = {CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY};
        return false;
    }
  }
  // The Device branch above returns on each of its paths, so o is not null from here on.
  switch (prop) {
    case PROP_PRESENT_VALUE:
      encodePresentValue(*o, value(o->comp, o->slot), w);
      return true;
    case PROP_STATUS_FLAGS: {
      const uint8_t f = statusFlags(*o);
      // The first element becomes the first bit on the wire, so the order has to stay in-alarm,
      // fault, overridden, out-of-service.
      w.appBitString({(f & 1) != 0, (f & 2) != 0, (f & 4) != 0, (f & 8) != 0});
      return true;
    }
    case PROP_EVENT_STATE:
      w.appEnumerated(0);  // normal: the device runs no event algorithms
      return true;
    case PROP_OUT_OF_SERVICE:
      // Tests the same status bit as the out-of-service flag in statusFlags(), so the two
      // properties agree.
      w.appBoolean((statusByte(*o) & STATUS_DISABLED) != 0);
      return true;
    case PROP_RELIABILITY:
      w.appEnumerated(reliability(*o));
      return true;
    case PROP_UNITS:
      w.appEnumerated(o->units);
      return true;
    case PROP_COV_INCREMENT:
      // Matches the increment update() uses for a subscription that names none: with 0, a change
      // of any size is reported.
      w.appReal(0);
      return true;
    case PROP_POLARITY:
      w.appEnumerated(0);  // normal: the point's own polarity is applied before the value
      return true;
    case PROP_ACTIVE_TEXT:
      w.appString("active");
      return true;
    case PROP_INACTIVE_TEXT:
      w.appString("inactive");
      return true;
    case PROP_NUMBER_OF_STATES: {
      const EnumStates s = states(*o);
      w.appUnsigned(s.names.empty() ? DEFAULT_STATES : static_cast<uint32_t>(s.names.size()));
      return true;
    }
    case PROP_STATE_TEXT: {
      const EnumStates s = states(*o);
      // propertyList() names this property without looking at the texts, so their absence is
      // answered here.
      if (s.names.empty()) {
        e = {CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY};
        return false;
      }
      return array(s.names.size(), [&](size_t i) { w.appString(s.names[i]); });
    }
    case PROP_PRIORITY_ARRAY:
      return array(16, [&](size_t i) {
        // A level that holds no command reads as null, and so does one without a cached value. The
        // commandable test comes first because levels is meant for objects that take commands.
        const host::Value* v = o->commandable ? value(o->comp, o->levels[i]) : nullptr;
        if (v == nullptr || (v->status & STATUS_NULL) != 0) w.appNull();
        else encodePresentValue(*o, v, w);
      });
    case PROP_RELINQUISH_DEFAULT: {
      // A fallback of 0 means the object has no such slot; its present value is reported in that
      // place.
      const host::Value* v = o->fallback != 0 ? value(o->comp, o->fallback) : value(o->comp, o->slot);
      encodePresentValue(*o, v, w);
      return true;
    }
    default:
      e = {CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY};
      return false;
  }
}

// Checks in a fixed order, which decides the error a client sees: known property, write access,
// index, priority, data type, range. The engine is asked after these have passed, so a refused
// write has no effect on it.
bool Device::writeProperty(const BacObject* o, uint32_t prop, uint32_t index, const AppValue& v, bool hasPriority,
                           uint32_t priority, Error& e) {
  const std::vector<uint32_t> all = propertyList(o, true, true);
  if (std::find(all.begin(), all.end(), prop) == all.end()) {
    e = {CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY};
    return false;
  }
  // False for the Device object, whose o is null; the lines below rely on this to read o without
  // another test.
  const bool commands = o != nullptr && o->commandable && o->writable;
  if (!commands || (prop != PROP_PRESENT_VALUE && prop != PROP_RELINQUISH_DEFAULT)) {
    e = {CLASS_PROPERTY, ERR_WRITE_ACCESS_DENIED};
    return false;
  }
  if (index != ARRAY_ALL) {
    e = {CLASS_PROPERTY, ERR_PROPERTY_IS_NOT_AN_ARRAY};
    return false;
  }
  // A write without a priority takes the lowest one, 16.
  if (!hasPriority) priority = 16;
  if (prop == PROP_PRESENT_VALUE) {
    // Also keeps levels[priority - 1] within its sixteen entries. Relinquish_Default does not use
    // the priority and skips the test.
    if (priority < 1 || priority > 16) {
      e = {CLASS_PROPERTY, ERR_VALUE_OUT_OF_RANGE};
      return false;
    }
    // Level 6 is the minimum on/off hold of the point itself.
    if (priority == 6) {
      e = {CLASS_PROPERTY, ERR_WRITE_ACCESS_DENIED};
      return false;
    }
  }
  // Null gives up the command at one priority level. The relinquish default is what remains when
  // the levels are empty, so it cannot be given up itself.
  const bool release = v.tag == TAG_NULL;
  if (release && prop == PROP_RELINQUISH_DEFAULT) {
    e = {CLASS_PROPERTY, ERR_INVALID_DATA_TYPE};
    return false;
  }
  host::Value out;
  // Only these four types are written; the 0 marks any other type and leads to the refusal below.
  out.typeId = o->valueType == core::wire::TYPE_STATUS_BOOL || o->valueType == core::wire::TYPE_STATUS_INT ||
                       o->valueType == core::wire::TYPE_STATUS_DOUBLE || o->valueType == core::wire::TYPE_STATUS_FLOAT
                   ? o->valueType
                   : 0;
  if (out.typeId == 0) {
    e = {CLASS_PROPERTY, ERR_WRITE_ACCESS_DENIED};
    return false;
  }
  if (release) {
    // A release is written as a value whose status is null, which is what the Priority_Array read
    // looks for to show the level as empty.
    out.status = STATUS_NULL;
  } else {
    switch (o->kind) {
      case Kind::ANALOG:
        // Only Real is taken: an Unsigned 20 is a wrong data type, while a Real that is NaN or
        // infinite is out of range.
        if (v.tag != TAG_REAL || !std::isfinite(v.real)) {
          e = {CLASS_PROPERTY, v.tag != TAG_REAL ? ERR_INVALID_DATA_TYPE : ERR_VALUE_OUT_OF_RANGE};
          return false;
        }
        out.d = v.real;
        break;
      case Kind::BINARY:
        if (v.tag != TAG_ENUMERATED) {
          e = {CLASS_PROPERTY, ERR_INVALID_DATA_TYPE};
          return false;
        }
        if (v.u > 1) {
          e = {CLASS_PROPERTY, ERR_VALUE_OUT_OF_RANGE};
          return false;
        }
        out.i = v.u;
        break;
      case Kind::MULTI_STATE: {
        if (v.tag != TAG_UNSIGNED) {
          e = {CLASS_PROPERTY, ERR_INVALID_DATA_TYPE};
          return false;
        }
        const EnumStates s = states(*o);
        const uint32_t count = s.values.empty() ? DEFAULT_STATES : static_cast<uint32_t>(s.values.size());
        if (v.u < 1 || v.u > count) {
          e = {CLASS_PROPERTY, ERR_VALUE_OUT_OF_RANGE};
          return false;
        }
        // The inverse of encodePresentValue(): without an enumeration, state 1 writes 0 and state
        // 255 writes 254; with values 0, 5 and 10, state 2 writes 5. The range check above keeps
        // v.u - 1 a valid position.
        out.i = s.values.empty() ? static_cast<int64_t>(v.u) - 1 : s.values[v.u - 1];
        break;
      }
    }
  }
  // Priorities count from 1 and the array from 0, so priority 8 uses levels[7].
  const uint8_t slot = prop == PROP_RELINQUISH_DEFAULT ? o->fallback : o->levels[priority - 1];
  const int rc = engine_.write(o->comp, slot, out);
  if (rc != 0) {
    e = rc == ENGINE_PROP_NOT_WRITEABLE ? Error{CLASS_PROPERTY, ERR_WRITE_ACCESS_DENIED} : Error{CLASS_DEVICE, ERR_OTHER};
    return false;
  }
  // Lets a read right after the write see the new level without waiting for the engine's report.
  // Only the written slot is stored; the present value and its notifications follow when update()
  // brings them.
  values_[key(o->comp, slot)] = out;
  return true;
}

// ---- datagrams ----------------------------------------------------------------

void Device::announce(std::vector<Datagram>& out) const {
  // Builds the I-Am as a broadcast. whoIs() takes this datagram from the end of the list when it
  // has to readdress it, so it must stay the last one pushed.
  Writer w;
  beginFrame(w, BVLC_ORIGINAL_BROADCAST, nullptr, false);
  w.u8(PDU_UNCONFIRMED << 4);
  w.u8(SVC_I_AM);
  w.appObjectId(deviceId());
  w.appUnsigned(MAX_APDU);
  w.appEnumerated(SEGMENTATION_NONE);
  w.appUnsigned(static_cast<uint32_t>(config_.vendorId));
  finishBvlc(w);
  out.push_back({broadcast_, std::move(w.bytes())});
}

// Malformed datagrams and those meant for others are dropped without an answer. The exception is a
// link function not served here, which gets a BVLC-Result when bvlcNakFor() has a code for it.
void Device::handle(const uint8_t* data, size_t size, Address from, int64_t nowMs, std::vector<Datagram>& out) {
  Bvlc b;
  if (!decodeBvlc(data, size, b)) return;
  if (b.function != BVLC_ORIGINAL_UNICAST && b.function != BVLC_ORIGINAL_BROADCAST &&
      b.function != BVLC_FORWARDED_NPDU) {
    if (const uint16_t nak = bvlcNakFor(b.function)) {
      Writer w;
      w.u8(0x81);
      w.u8(BVLC_RESULT);
      // The length covers the whole datagram: 4 bytes of header and 2 of result code.
      w.u16(6);
      w.u16(nak);
      out.push_back({from, std::move(w.bytes())});
    }
    return;
  }
  // A forwarded frame arrives from the forwarder, but the answer belongs to the originator. This
  // comes before the services run, because they use from as the reply address and to identify a
  // subscription.
  if (b.hasOrigin) from = Address{b.originIp, b.originPort};
  Npdu n;
  if (!decodeNpdu(b.npdu, b.npduSize, n) || n.networkMessage) return;
  // 0xFFFF is the broadcast to all networks, which includes this one.
  if (n.hasDnet && n.dnet != 0xFFFF) return;  // for another network: this device routes nothing
  Apdu a;
  if (!decodeApdu(n.apdu, n.apduSize, a)) return;
  if (a.type == PDU_UNCONFIRMED) {
    Reader r(a.body, a.bodySize);
    if (a.service == SVC_WHO_IS) whoIs(r, from, n, out);
    else if (a.service == SVC_WHO_HAS) whoHas(r, from, n, out);
    return;
  }
  if (a.type == PDU_CONFIRMED) {
    confirmed(a, n, from, nowMs, out);
    return;
  }
  // An answer to a confirmed notification (an ack, or a refusal, which a
  // retry would not change) ends its retries.
  std::erase_if(pending_, [&](const Pending& p) { return p.invokeId == a.invokeId && p.datagram.to == from; });
}

// The instance range is either absent or complete; a request with one limit, or with something
// after the second, gets no answer.
void Device::whoIs(Reader& r, const Address& from, const Npdu& n, std::vector<Datagram>& out) {
  uint32_t low = 0, high = 0;
  const bool limited = !r.atEnd();
  if (limited) {
    if (!r.contextUnsigned(0, low) || !r.contextUnsigned(1, high) || !r.atEnd()) return;
  }
  if (!inRange(static_cast<uint32_t>(config_.instance), limited, low, high)) return;
  announce(out);
  // A requester on another port, or one behind a router, is answered directly. The I-Am that
  // announce() has just pushed is then readdressed and its headers are replaced.
  if (from.port != self_.port || n.hasSnet) {
    out.back().to = from;
    Writer w;
    beginFrame(w, BVLC_ORIGINAL_UNICAST, &n, false);
    // The first 6 bytes are the 4 of the BVLC header and the 2 of an NPDU without addresses; what
    // follows is the APDU, reused behind the new headers.
    w.raw(out.back().bytes.data() + 6, out.back().bytes.size() - 6);
    finishBvlc(w);
    out.back().bytes = std::move(w.bytes());
  }
}

// Looks for an object by identifier or by name and answers with I-Have; no match, an instance
// range that excludes this device or a malformed request brings no answer.
void Device::whoHas(Reader& r, const Address& from, const Npdu& n, std::vector<Datagram>& out) {
  uint32_t low = 0, high = 0;
  bool limited = false;
  if (r.nextIsContext(0)) {
    limited = true;
    if (!r.contextUnsigned(0, low) || !r.contextUnsigned(1, high)) return;
  }
  const BacObject* found = nullptr;
  bool foundDevice = false;
  if (r.nextIsContext(2)) {
    uint32_t oid = 0;
    if (!r.contextObjectId(2, oid) || !r.atEnd()) return;
    found = find(oid);
    foundDevice = isDevice(oid);
  } else {
    std::string name;
    if (!r.contextString(3, name) || !r.atEnd()) return;
    // The objects are searched before the device's own name, so an object of the same name is the
    // one reported.
    for (const BacObject& o : objects_) {
      if (o.name == name) {
        found = &o;
        break;
      }
    }
    foundDevice = found == nullptr && name == deviceName_;
  }
  if ((found == nullptr && !foundDevice) || !inRange(static_cast<uint32_t>(config_.instance), limited, low, high)) return;
  // The same choice as in whoIs(): direct for another port or a routed requester, otherwise
  // broadcast.
  const bool unicast = from.port != self_.port || n.hasSnet;
  Writer w;
  beginFrame(w, unicast ? BVLC_ORIGINAL_UNICAST : BVLC_ORIGINAL_BROADCAST, unicast ? &n : nullptr, false);
  w.u8(PDU_UNCONFIRMED << 4);
  w.u8(SVC_I_HAVE);
  w.appObjectId(deviceId());
  // A wildcard device identifier in the request is answered with the device's real one.
  w.appObjectId(found != nullptr ? found->objectId() : deviceId());
  w.appString(found != nullptr ? found->name : deviceName_);
  finishBvlc(w);
  out.push_back({unicast ? from : broadcast_, std::move(w.bytes())});
}

// Runs one confirmed request. The helpers below share the writer w, whose headers are already in
// place; apduStart marks where the answer begins, so a half-built answer can be dropped and
// replaced by a reject or an error.
void Device::confirmed(const Apdu& a, const Npdu& n, const Address& from, int64_t nowMs, std::vector<Datagram>& out) {
  Writer w;
  beginFrame(w, BVLC_ORIGINAL_UNICAST, &n, false);
  const size_t apduStart = w.size();
  auto send = [&] {
    // The smaller limit of the two sides counts: a client that accepts 480 bytes gets an abort in
    // place of a 600-byte answer, since it cannot be split.
    const size_t limit = std::min<size_t>(MAX_APDU, a.maxApdu);
    if (w.size() - apduStart > limit) {
      w.bytes().resize(apduStart);
      w.u8(PDU_ABORT << 4 | 1);  // sent by the server
      w.u8(a.invokeId);
      w.u8(ABORT_SEGMENTATION_NOT_SUPPORTED);
    }
    finishBvlc(w);
    out.push_back({from, std::move(w.bytes())});
  };
  auto reject = [&](uint8_t reason) {
    // The service may have written part of its acknowledgement before the fault in the request was
    // found.
    w.bytes().resize(apduStart);
    w.u8(PDU_REJECT << 4);
    w.u8(a.invokeId);
    w.u8(reason);
    send();
  };
  auto error = [&](const Error& e) {
    w.bytes().resize(apduStart);
    writeError(w, a.invokeId, a.service, e.cls, e.code);
    send();
  };
  auto simpleAck = [&] {
    w.u8(PDU_SIMPLE_ACK << 4);
    w.u8(a.invokeId);
    w.u8(a.service);
    send();
  };
  auto complexAck = [&] {
    w.u8(PDU_COMPLEX_ACK << 4);
    w.u8(a.invokeId);
    w.u8(a.service);
  };
  // Segments are not reassembled, so the request is aborted before its incomplete body is parsed.
  if (a.segmented) {
    w.u8(PDU_ABORT << 4 | 1);
    w.u8(a.invokeId);
    w.u8(ABORT_SEGMENTATION_NOT_SUPPORTED);
    finishBvlc(w);
    out.push_back({from, std::move(w.bytes())});
    return;
  }
  Reader r(a.body, a.bodySize);
  // A parse failure: a tag where another was due, or the body ended early.
  auto badRequest = [&] { reject(r.atEnd() ? REJECT_MISSING_REQUIRED_PARAMETER : REJECT_INVALID_TAG); };
  // An absent index is no failure: the result is true and index stays at ARRAY_ALL. False means
  // the tag was there but could not be read.
  auto optionalIndex = [&](uint8_t n, uint32_t& index) {
    index = ARRAY_ALL;
    return !r.nextIsContext(n) || r.contextUnsigned(n, index);
  };
  // Success with o null stands for the Device object, so callers have to go by the result and not
  // by the pointer.
  auto resolve = [&](uint32_t oid, const BacObject*& o, Error& e) {
    o = nullptr;
    if (isDevice(oid)) return true;
    o = find(oid);
    if (o == nullptr) {
      e = {CLASS_OBJECT, ERR_UNKNOWN_OBJECT};
      return false;
    }
    return true;
  };

  switch (a.service) {
    case SVC_READ_PROPERTY: {
      uint32_t oid = 0, prop = 0, index = ARRAY_ALL;
      if (!r.contextObjectId(0, oid) || !r.contextEnumerated(1, prop) || !optionalIndex(2, index)) return badRequest();
      if (!r.atEnd()) return reject(REJECT_TOO_MANY_ARGUMENTS);
      const BacObject* o = nullptr;
      Error e;
      if (!resolve(oid, o, e)) return error(e);
      complexAck();
      // A request for the wildcard instance is answered with the device's real identifier.
      w.contextObjectId(0, o == nullptr ? deviceId() : o->objectId());
      w.contextEnumerated(1, prop);
      if (index != ARRAY_ALL) w.contextUnsigned(2, index);
      w.opening(3);
      // The header and the opening tag are already written at this point; error() cuts them off
      // again.
      if (!readProperty(o, prop, index, w, e)) return error(e);
      w.closing(3);
      return send();
    }
    case SVC_READ_PROPERTY_MULTIPLE: {
      complexAck();
      if (r.atEnd()) return reject(REJECT_MISSING_REQUIRED_PARAMETER);
      // Unknown objects and properties do not fail the request here: each gets an error in its own
      // place among the results. Only a malformed request rejects the whole.
      while (!r.atEnd()) {
        uint32_t oid = 0;
        if (!r.contextObjectId(0, oid) || !r.opening(1)) return badRequest();
        const BacObject* o = nullptr;
        Error objectError;
        const bool known = resolve(oid, o, objectError);
        // Three cases: a found object, this device with its real instance, or an unknown object,
        // whose identifier is echoed as it came.
        w.contextObjectId(0, known && o != nullptr ? o->objectId() : known ? deviceId() : oid);
        w.opening(1);
        bool any = false;
        while (!r.nextIsClosing(1)) {
          uint32_t prop = 0, index = ARRAY_ALL;
          if (!r.contextEnumerated(0, prop) || !optionalIndex(1, index)) return badRequest();
          any = true;
          std::vector<uint32_t> props{prop};
          const bool special = prop == PROP_ALL || prop == PROP_REQUIRED || prop == PROP_OPTIONAL;
          // "All" asks for both halves, "required" drops the optional one and "optional" the
          // required one. For an unknown object the selector stays unexpanded and gets a single
          // error.
          if (special && known) props = propertyList(o, prop != PROP_OPTIONAL, prop != PROP_REQUIRED);
          for (uint32_t p : props) {
            w.contextEnumerated(2, p);
            if (index != ARRAY_ALL && !special) w.contextUnsigned(3, index);
            // Set after the property identifier and before the value's opening tag, so a failed
            // read replaces the value with an error and keeps the identifier in front of it.
            const size_t mark = w.size();
            w.opening(4);
            // For an unknown object readProperty() is not called, and this error is the one
            // reported.
            Error e = objectError;
            if (known && readProperty(o, p, special ? ARRAY_ALL : index, w, e)) {
              w.closing(4);
            } else {
              w.bytes().resize(mark);
              w.opening(5);
              w.appEnumerated(e.cls);
              w.appEnumerated(e.code);
              w.closing(5);
            }
          }
        }
        if (!any) return reject(REJECT_MISSING_REQUIRED_PARAMETER);
        if (!r.closing(1)) return badRequest();
        w.closing(1);
      }
      return send();
    }
    case SVC_WRITE_PROPERTY: {
      uint32_t oid = 0, prop = 0, index = ARRAY_ALL, priority = 0;
      if (!r.contextObjectId(0, oid) || !r.contextEnumerated(1, prop) || !optionalIndex(2, index) || !r.opening(3))
        return badRequest();
      AppValue v;
      if (!readAppValue(r, v)) return badRequest();
      if (!r.nextIsClosing(3)) return reject(r.atEnd() ? REJECT_MISSING_REQUIRED_PARAMETER : REJECT_INVALID_TAG);
      r.closing(3);
      const bool hasPriority = r.nextIsContext(4);
      if (hasPriority && !r.contextUnsigned(4, priority)) return badRequest();
      if (!r.atEnd()) return reject(REJECT_TOO_MANY_ARGUMENTS);
      // Tested before the object is looked up, so a bad priority is a reject even when the object
      // does not exist.
      if (hasPriority && (priority < 1 || priority > 16)) return reject(REJECT_PARAMETER_OUT_OF_RANGE);
      const BacObject* o = nullptr;
      Error e;
      if (!resolve(oid, o, e)) return error(e);
      if (!writeProperty(o, prop, index, v, hasPriority, priority, e)) return error(e);
      return simpleAck();
    }
    case SVC_WRITE_PROPERTY_MULTIPLE: {
      // Checked whole first, so a malformed request writes nothing; then
      // written in order, stopping at the first failure.
      struct Item {
        // The object identifier is repeated in each item, which lets the writes run as one flat
        // list in request order.
        uint32_t oid, prop, index, priority;
        bool hasPriority;
        AppValue v;
      };
      std::vector<Item> items;
      if (r.atEnd()) return reject(REJECT_MISSING_REQUIRED_PARAMETER);
      while (!r.atEnd()) {
        uint32_t oid = 0;
        if (!r.contextObjectId(0, oid) || !r.opening(1)) return badRequest();
        bool any = false;
        while (!r.nextIsClosing(1)) {
          Item it{oid, 0, ARRAY_ALL, 0, false, {}};
          if (!r.contextEnumerated(0, it.prop) || !optionalIndex(1, it.index) || !r.opening(2)) return badRequest();
          if (!readAppValue(r, it.v) || !r.closing(2)) return badRequest();
          it.hasPriority = r.nextIsContext(3);
          if (it.hasPriority && !r.contextUnsigned(3, it.priority)) return badRequest();
          if (it.hasPriority && (it.priority < 1 || it.priority > 16)) return reject(REJECT_PARAMETER_OUT_OF_RANGE);
          items.push_back(std::move(it));
          any = true;
        }
        if (!any) return reject(REJECT_MISSING_REQUIRED_PARAMETER);
        if (!r.closing(1)) return badRequest();
      }
      for (const Item& it : items) {
        const BacObject* o = nullptr;
        Error e;
        // e comes from whichever of the two calls failed; an unknown object is not passed on to
        // writeProperty(). Items before this one stay written.
        if (!resolve(it.oid, o, e) || !writeProperty(o, it.prop, it.index, it.v, it.hasPriority, it.priority, e)) {
          w.bytes().resize(apduStart);
          w.u8(PDU_ERROR << 4);
          w.u8(a.invokeId);
          w.u8(a.service);
          w.opening(0);
          w.appEnumerated(e.cls);
          w.appEnumerated(e.code);
          w.closing(0);
          // Names the first write that failed, from which the client can tell that the ones before
          // it took effect.
          w.opening(1);
          w.contextObjectId(0, it.oid);
          w.contextEnumerated(1, it.prop);
          if (it.index != ARRAY_ALL) w.contextUnsigned(2, it.index);
          w.closing(1);
          return send();
        }
      }
      return simpleAck();
    }
    case SVC_SUBSCRIBE_COV:
    case SVC_SUBSCRIBE_COV_PROPERTY: {
      const bool property = a.service == SVC_SUBSCRIBE_COV_PROPERTY;
      Subscription s;
      s.addr = from;
      // The request's network header is kept so that later notifications can be addressed back
      // through the same router.
      s.route = n;
      bool hasConfirmed = false, hasLifetime = false;
      uint32_t lifetime = 0;
      if (!r.contextUnsigned(0, s.pid) || !r.contextObjectId(1, s.object)) return badRequest();
      if (r.nextIsContext(2)) {
        hasConfirmed = true;
        if (!r.contextBoolean(2, s.confirmed)) return badRequest();
      }
      if (r.nextIsContext(3)) {
        hasLifetime = true;
        if (!r.contextUnsigned(3, lifetime)) return badRequest();
      }
      uint32_t index = ARRAY_ALL;
      if (property) {
        if (!r.opening(4) || !r.contextEnumerated(0, s.property) || !optionalIndex(1, index) || !r.closing(4))
          return badRequest();
        if (r.nextIsContext(5)) {
          s.hasIncrement = true;
          if (!r.contextReal(5, s.increment)) return badRequest();
        }
      }
      if (!r.atEnd()) return reject(REJECT_TOO_MANY_ARGUMENTS);
      s.propertyOnly = property;
      // A request with neither field is a cancellation. A lifetime without the confirmed flag is
      // refused below, while the flag without a lifetime subscribes with lifetime 0, which does
      // not expire.
      const bool cancel = !hasConfirmed && !hasLifetime;
      if (hasConfirmed != hasLifetime && !hasConfirmed) return reject(REJECT_MISSING_REQUIRED_PARAMETER);
      // The lookup comes before the cancellation, so cancelling for an unknown object is an error
      // too.
      const BacObject* o = find(s.object);
      if (o == nullptr) {
        return error(isDevice(s.object) ? Error{CLASS_SERVICES, ERR_SERVICE_REQUEST_DENIED}
                                        : Error{CLASS_OBJECT, ERR_UNKNOWN_OBJECT});
      }
      if (property) {
        const std::vector<uint32_t> props = propertyList(o, true, true);
        if (std::find(props.begin(), props.end(), s.property) == props.end())
          return error({CLASS_PROPERTY, ERR_UNKNOWN_PROPERTY});
        if ((s.property != PROP_PRESENT_VALUE && s.property != PROP_STATUS_FLAGS) || index != ARRAY_ALL)
          return error({CLASS_PROPERTY, ERR_NOT_COV_PROPERTY});
        // Written as a negation so that NaN is refused as well as a negative number.
        if (s.hasIncrement && !(s.increment >= 0)) return error({CLASS_PROPERTY, ERR_VALUE_OUT_OF_RANGE});
      }
      // These five fields identify a subscription. A repeated request renews it with the new
      // lifetime and options, while the same process may hold both an object and a property
      // subscription to one object.
      auto same = [&](const Subscription& x) {
        return x.addr == s.addr && x.pid == s.pid && x.object == s.object && x.propertyOnly == s.propertyOnly &&
               x.property == s.property;
      };
      auto it = std::find_if(subs_.begin(), subs_.end(), same);
      if (cancel) {
        if (it != subs_.end()) subs_.erase(it);
        return simpleAck();  // cancelling what does not exist succeeds too
      }
      // 0 stands for no expiry. The cast comes before the multiplication because 32 bits would
      // overflow above 4294967 seconds; a lifetime of 60 at time 5000 expires at 65000.
      s.expiresMs = lifetime == 0 ? 0 : nowMs + static_cast<int64_t>(lifetime) * 1000;
      if (it == subs_.end()) {
        // Applies to new subscriptions only; an existing one can still be renewed when the list is
        // full.
        if (subs_.size() >= MAX_SUBSCRIPTIONS) return error({CLASS_RESOURCES, ERR_NO_SPACE_TO_ADD_LIST_ELEMENT});
        subs_.push_back(s);
        // push_back may move the list, so the iterator is taken again before notify() uses it.
        it = subs_.end() - 1;
      } else {
        *it = s;
      }
      simpleAck();
      // The first notification follows the acknowledgement at once.
      notify(*it, *o, nowMs, out);
      return;
    }
    default:
      return reject(REJECT_UNRECOGNIZED_SERVICE);
  }
}

// ---- change of value ----------------------------------------------------------

void Device::notify(Subscription& s, const BacObject& o, int64_t nowMs, std::vector<Datagram>& out) {
  // Records what the subscriber is about to be told, which is what update() compares against next.
  // The values below come from the same cache, so record and message agree.
  s.sent = true;
  s.lastValue = presentNumber(o);
  s.lastFlags = statusFlags(o);
  Writer w;
  beginFrame(w, BVLC_ORIGINAL_UNICAST, &s.route, s.confirmed);
  if (s.confirmed) {
    w.u8(PDU_CONFIRMED << 4);
    w.u8(0x05);  // up to 1476 bytes in a reply
    // The id goes out in 8 bits and wraps after 255. The increment is taken back further down, so
    // the pending entry carries the id that was sent.
    w.u8(nextInvokeId_++);
    w.u8(SVC_CONFIRMED_COV_NOTIFICATION);
  } else {
    w.u8(PDU_UNCONFIRMED << 4);
    w.u8(SVC_UNCONFIRMED_COV_NOTIFICATION);
  }
  w.contextUnsigned(0, s.pid);
  w.contextObjectId(1, deviceId());
  w.contextObjectId(2, o.objectId());
  // Rounded up, because 0 tells the subscriber that there is no expiry: 1500 ms left gives 2, and
  // 1 ms still gives 1.
  const int64_t left = s.expiresMs == 0 ? 0 : std::max<int64_t>(0, (s.expiresMs - nowMs + 999) / 1000);
  w.contextUnsigned(3, static_cast<uint32_t>(left));
  w.opening(4);
  Error e;
  // Both properties are sent for property subscriptions as well, whichever of the two was
  // subscribed to.
  for (uint32_t p : {static_cast<uint32_t>(PROP_PRESENT_VALUE), static_cast<uint32_t>(PROP_STATUS_FLAGS)}) {
    w.contextEnumerated(0, p);
    w.opening(2);
    // The result needs no check: propertyList() names both properties for each object type, and
    // their reads have no failing path.
    readProperty(&o, p, ARRAY_ALL, w, e);
    w.closing(2);
  }
  w.closing(4);
  finishBvlc(w);
  out.push_back({s.addr, std::move(w.bytes())});
  if (s.confirmed) {
    // A newer notification of the same invoke id replaces an old one; the
    // oldest goes when too many wait.
    const uint8_t id = static_cast<uint8_t>(nextInvokeId_ - 1);
    std::erase_if(pending_, [&](const Pending& p) { return p.invokeId == id; });
    if (pending_.size() >= MAX_PENDING) pending_.erase(pending_.begin());
    // Keeps a copy of the finished datagram, so a repeat has the same bytes and the same invoke
    // id, and one answer ends it.
    pending_.push_back({out.back(), id, nowMs + APDU_TIMEOUT_MS, 0});
  }
}

// Takes a value reported by the engine and notifies the subscribers it matters to. Reports for
// slots that no object uses are ignored and not cached.
void Device::update(uint16_t comp, uint8_t slot, const host::Value& v, int64_t nowMs, std::vector<Datagram>& out) {
  const auto it = bySlot_.find(key(comp, slot));
  if (it == bySlot_.end()) return;
  // Has to come before the loop, since presentNumber() and statusFlags() read the cache.
  values_[key(comp, slot)] = v;
  // The report may be for a slot other than the object's present value; value and flags then
  // compare equal and nothing is sent.
  for (size_t i : it->second) {
    const BacObject& o = objects_[i];
    const uint32_t oid = o.objectId();
    for (Subscription& s : subs_) {
      if (s.object != oid) continue;
      const double pv = presentNumber(o);
      const uint8_t flags = statusFlags(o);
      const bool flagsChanged = flags != s.lastFlags;
      bool valueChanged = pv != s.lastValue;
      if (o.kind == Kind::ANALOG && valueChanged) {
        const float increment = s.hasIncrement ? s.increment : 0.0f;
        // Compared with the last value sent, not the last one seen, so slow drift adds up: with
        // increment 0.5 after 20.0, a 20.3 is quiet and a following 20.6 is sent. The second test
        // catches a change to or from NaN, for which the difference compares false; NaN after NaN
        // stays quiet.
        valueChanged = std::fabs(pv - s.lastValue) >= increment || std::isnan(pv) != std::isnan(s.lastValue);
      }
      // A subscription to the flags alone is not woken by the value.
      if (s.propertyOnly && s.property == PROP_STATUS_FLAGS) valueChanged = false;
      if (s.sent && !flagsChanged && !valueChanged) continue;
      notify(s, o, nowMs, out);
    }
  }
}

// With the cache empty each object reads as down, so its flags become 0x02. Subscribers last told
// something else are notified; those already told 0x02 are not told again.
void Device::engineLost(int64_t nowMs, std::vector<Datagram>& out) {
  values_.clear();
  for (Subscription& s : subs_) {
    const BacObject* o = find(s.object);
    if (o != nullptr && statusFlags(*o) != s.lastFlags) notify(s, *o, nowMs, out);
  }
}

// Ends expired subscriptions and repeats unanswered confirmed notifications. Sent at 0 with ticks
// on time, a notification is repeated at 3000, 6000 and 9000 ms and given up at 12000.
void Device::tick(int64_t nowMs, std::vector<Datagram>& out) {
  std::erase_if(subs_, [&](const Subscription& s) { return s.expiresMs != 0 && s.expiresMs <= nowMs; });
  for (Pending& p : pending_) {
    if (p.dueMs > nowMs) continue;
    // Counted from now and not from the old due time, so a late tick does not cause several
    // repeats in a row.
    p.dueMs = nowMs + APDU_TIMEOUT_MS;
    ++p.retries;
    if (p.retries <= static_cast<int>(APDU_RETRIES)) out.push_back(p.datagram);
  }
  // An entry goes once its count passes APDU_RETRIES, which gives the last repeat a full timeout
  // to be answered.
  std::erase_if(pending_, [](const Pending& p) { return p.retries > static_cast<int>(APDU_RETRIES); });
}

}  // namespace bacnet
