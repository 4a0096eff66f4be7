// Change-of-value subscriptions: the host's subscription table and the COV
// messages built from it.
//
// COV_REG request payload (after the three-byte header):
//
//   offset 0  type   1 or 2 subscribe, 3 unsubscribe, 4 clear the table
//   offset 1  count  number of items (read but ignored for type 4)
//   offset 2  count items of: component id (2 bytes), slot id (1 byte;
//             255 = every readable slot of the component)
//
// The reply is an acknowledgement (01 83 tag), sent by the dispatcher.
//
// COV message (engine-initiated, type 4, the next of the subscriber's own
// sequence of engine tags):
//
//   offset 3  count  number of values that follow (at most 255)
//   offset 4  count object property values: component id (2), slot id (1),
//             type id (1), value bytes
//
// at most 2048 bytes in all. Worked example: status_int 42 with status 0 in
// slot 2 of component 7, engine tag 1:
//   01 04 01 01 00 07 02 09 00 00 00 00 2A
//
// The table is a fixed array of 2048 entries with an index by component id
// beside it, so that marking a change costs the same however many
// subscriptions exist and a change of an unsubscribed component costs one
// array load. Nothing here allocates.
//
// Every entry belongs to the host process that subscribed (a HostRef,
// HostTable.h; 0 in a table driven without an endpoint): its reports go to
// that host only, and one host's subscribing, unsubscribing or clearing
// never touches another's entries. A report for a host is built only while
// the host has room for it, so a host that reads slowly gets its reports
// late but whole, and the others are not held up.
//
// Per component and host there is either one entry for slot 255 or any
// number of entries for distinct single slots, never both. A new subscription (or a
// repeated one) sends every value it covers; later reports carry only the
// slots that changed since they were last sent (slots 64 and above, which
// have no change bit, only in full reports).
//
// Ownership: core::cov is the one table, a static object. It is the
// component base's change-of-value monitor from the communication
// service's start (install()) to its stop. Engine thread only.
#pragma once

#include <cstdint>

#include "comm/WireMsg.h"
#include "core/CovMonitor.h"

namespace core {

class AppMsg;
class AppMsgOut;
class Component;

// The first byte of a COV_REG payload.
enum CovRegType : uint8_t {
  COV_REG_SUBSCRIBE = 1,
  COV_REG_SUBSCRIBE_ALT = 2,  // treated exactly like COV_REG_SUBSCRIBE
  COV_REG_UNSUBSCRIBE = 3,
  COV_REG_CLEAR_ALL = 4,
};

// One subscription entry.
struct CovObjProp {
  static constexpr uint8_t FREE = 0;
  static constexpr uint8_t FULL_REPORT_DUE = 1;
  static constexpr uint8_t REPORTED = 2;
  static constexpr uint8_t CHANGED = 3;

  uint8_t state = FREE;
  uint16_t compId = 0;
  uint8_t slotId = 0;       // a slot id, or Cov::ALL_SLOTS
  uint8_t resumeIndex = 0;  // slot index where an interrupted report goes on
  uint16_t nextOfComp = 0;  // 1 + index of the component's next entry, 0 at the end
  uint16_t host = 0;        // the subscriber
  uint64_t changeMask = 0;  // bit n: slot n changed since it was last sent

  bool used() const { return state != FREE; }
};

class Cov final : public CovMonitor {
 public:
  static constexpr int TABLE_SIZE = 2048;
  static constexpr uint8_t ALL_SLOTS = 255;
  // Message error code for a subscription that finds no free entry; it has
  // no name in the error table.
  static constexpr int TABLE_FULL = wire::COV_TABLE_FULL;
  static constexpr int MAX_MESSAGES_PER_WORK = 5;
  static constexpr int MAX_VALUES_PER_MESSAGE = 255;  // the count is one byte

  // Only core::cov exists: every instance works on the same static table.
  constexpr Cov();
  Cov(const Cov&) = delete;
  Cov& operator=(const Cov&) = delete;

  // Makes this table the component base's change-of-value monitor.
  void install();
  // Stops being the monitor (when it still is one).
  void uninstall();

  // Handles a COV_REG request positioned after its header, for the host
  // that sent it (type 4 clears that host's entries): 0, or
  // INVALID_MSG_FORMAT (a short payload), INVALID_OBJECT_ID (no such
  // component), INVALID_PROP_ID (slot id not 255 and beyond the type's
  // slots), INVALID_COV_TYPE or TABLE_FULL. Items before a failing one stay
  // registered. The caller sends the acknowledgement.
  int processRegistration(AppMsg& msg);
  // One item: subscribe (1, 2) or unsubscribe (3) a slot, or all of a
  // component's slots with ALL_SLOTS. 0, INVALID_COV_TYPE or TABLE_FULL.
  // Unsubscribing one slot of a component subscribed with 255 ends the
  // whole subscription.
  int covRegister(CovRegType type, uint16_t compId, uint8_t slotId, uint16_t host = 0);

  // CovMonitor: marks every entry that covers the slot changed.
  void changed(uint16_t compId, uint8_t slotId) override;
  // Frees every entry of the component; NO_ID is ignored.
  void compRemoved(uint16_t compId) override;

  // Sends COV messages while something is pending, at most
  // MAX_MESSAGES_PER_WORK; true when it sent at least one (the
  // communication service counts that as work done).
  bool work();
  // Builds and sends one COV message with what is due for one host: the
  // first host, in table order from where the last message left off, that
  // has something due and room for it. True when a message was sent.
  bool sendCovMessage();

  // Frees every entry.
  void freeAll();
  // Frees the entries of a host process that has gone.
  void hostGone(uint16_t host);

  // The host's first used entry of the component covering slotId
  // (ALL_SLOTS: any entry of the component), or nullptr.
  CovObjProp* findEntry(uint16_t compId, uint8_t slotId, uint16_t host = 0);
  // Takes the first free entry as a new subscription (full report due,
  // every change bit set); nullptr when the table is full.
  CovObjProp* getEntry(uint16_t compId, uint8_t slotId, uint16_t host = 0);
  // Frees one entry.
  void releasEntry(CovObjProp* e);
  // Frees the host's single-slot entries of the component.
  void removeAnySpecific(uint16_t compId, uint16_t host = 0);

  bool isPending() const { return pending_; }
  int usedCount() const;
  // Set when a file transfer starts; nothing reads it yet.
  void setDisabled(bool on) { disabled_ = on; }
  bool isDisabled() const { return disabled_; }

 private:
  int indexOf(const CovObjProp* e) const { return static_cast<int>(e - entries_); }
  void linkEntry(int index);
  void unlinkEntry(int index);
  // Appends what entry e owes to `out`; false when the message is full
  // (the entry then remembers where to go on).
  bool report(AppMsgOut& out, const Component& c, CovObjProp& e, int& count);
  // Builds and sends one message of what is due for `host`; false when
  // nothing of it could be appended.
  bool sendFor(uint16_t host);

  // The table and its index live in zero-initialised static storage of
  // their own, so that they take no room in the program image.
  CovObjProp* entries_;
  // 1 + index of the component's first entry in table order, 0 for none;
  // indexed by every possible component id.
  uint16_t* firstOfComp_;
  bool pending_ = false;
  bool disabled_ = false;
  // Where the search for the next host to report to starts.
  int nextSearch_ = 0;
};

extern Cov cov;

}  // namespace core
