#include "comm/Cov.h"

#include "comm/AppComm.h"
#include "comm/AppMsg.h"
#include "comm/CommService.h"
#include "comm/HostTable.h"
#include "core/App.h"
#include "core/Component.h"
#include "core/Sys.h"

namespace core {

namespace {

struct CovTable {
  CovObjProp entries[Cov::TABLE_SIZE];
  uint16_t firstOfComp[0x10000];
};
constinit CovTable gTable{};

constexpr int NUM_CHANGE_BITS = 64;

bool hasChangeBit(uint64_t mask, int slotIndex) {
  return slotIndex < NUM_CHANGE_BITS && ((mask >> slotIndex) & 1u) != 0;
}

void clearChangeBit(uint64_t& mask, int slotIndex) {
  if (slotIndex < NUM_CHANGE_BITS) mask &= ~(uint64_t{1} << slotIndex);
}

// The engine's tags of the COV messages of each host process, so that
// every host sees its own reports numbered in sequence (1..255, 1, ...).
struct HostTags {
  uint16_t host = 0;
  uint8_t last = 0;
};
HostTags hostTags[MAX_HOSTS];

uint8_t nextTagFor(uint16_t host) {
  if (host == NO_HOST) return static_cast<uint8_t>(AppMsgOut::getNextTag());
  HostTags& t = hostTags[slotOf(host) % MAX_HOSTS];
  if (t.host != host) t = HostTags{host, 0};
  t.last = t.last >= 255 ? 1 : static_cast<uint8_t>(t.last + 1);
  return t.last;
}

bool isSubscribe(CovRegType type) { return type == COV_REG_SUBSCRIBE || type == COV_REG_SUBSCRIBE_ALT; }

}  // namespace

constexpr Cov::Cov() : entries_(gTable.entries), firstOfComp_(gTable.firstOfComp) {}

constinit Cov cov;

void Cov::install() { Component::setCovMonitor(this); }

void Cov::uninstall() {
  if (Component::covMonitor() == this) Component::setCovMonitor(nullptr);
}

// ---- registration ----------------------------------------------------------

int Cov::processRegistration(AppMsg& msg) {
  uint8_t type, count;
  if (msg.readU1(type) != 0 || msg.readU1(count) != 0) return MsgErr::INVALID_MSG_FORMAT;
  if (type == COV_REG_CLEAR_ALL) {
    hostGone(msg.host);
    return 0;
  }
  // A request left behind by a host that has gone subscribes nobody.
  auto* service = static_cast<CommService*>(Sys::app.lookupService(CommService::TYPE));
  if (service != nullptr && service->isHostGone(msg.host)) return 0;
  for (int item = 0; item < count; ++item) {
    uint16_t compId;
    uint8_t slotId;
    if (msg.remaining() < 3) return MsgErr::INVALID_MSG_FORMAT;
    msg.readU2(compId);
    msg.readU1(slotId);
    const Component* c = Sys::app.lookup(compId);
    if (c == nullptr) return MsgErr::INVALID_OBJECT_ID;
    if (slotId != ALL_SLOTS && slotId >= c->type().slotCount()) return MsgErr::INVALID_PROP_ID;
    if (int r = covRegister(static_cast<CovRegType>(type), compId, slotId, msg.host)) return r;
  }
  return 0;
}

int Cov::covRegister(CovRegType type, uint16_t compId, uint8_t slotId, uint16_t host) {
  pending_ = true;
  if (!isSubscribe(type) && type != COV_REG_UNSUBSCRIBE) return MsgErr::INVALID_COV_TYPE;
  CovObjProp* e = findEntry(compId, slotId, host);
  if (e != nullptr) {
    if (type == COV_REG_UNSUBSCRIBE) {
      releasEntry(e);
      return 0;
    }
    // A repeated subscription asks for every value again, from the first.
    e->state = CovObjProp::FULL_REPORT_DUE;
    e->resumeIndex = 0;
    if (slotId == ALL_SLOTS && e->slotId != ALL_SLOTS) {
      e->slotId = ALL_SLOTS;
      removeAnySpecific(compId, host);
    }
    return 0;
  }
  if (type == COV_REG_UNSUBSCRIBE) return 0;
  if (slotId == ALL_SLOTS) removeAnySpecific(compId, host);
  return getEntry(compId, slotId, host) != nullptr ? 0 : TABLE_FULL;
}

// ---- the table ---------------------------------------------------------------

CovObjProp* Cov::findEntry(uint16_t compId, uint8_t slotId, uint16_t host) {
  for (int next = firstOfComp_[compId]; next != 0;) {
    CovObjProp& e = entries_[next - 1];
    if (e.host == host && (slotId == ALL_SLOTS || e.slotId == slotId || e.slotId == ALL_SLOTS)) return &e;
    next = e.nextOfComp;
  }
  return nullptr;
}

CovObjProp* Cov::getEntry(uint16_t compId, uint8_t slotId, uint16_t host) {
  for (int i = 0; i < TABLE_SIZE; ++i) {
    CovObjProp& e = entries_[i];
    if (e.used()) continue;
    e.state = CovObjProp::FULL_REPORT_DUE;
    e.compId = compId;
    e.slotId = slotId;
    e.resumeIndex = 0;
    e.host = host;
    e.changeMask = ~uint64_t{0};
    linkEntry(i);
    return &e;
  }
  return nullptr;
}

void Cov::releasEntry(CovObjProp* e) {
  if (e == nullptr || !e->used()) return;
  unlinkEntry(indexOf(e));
  *e = CovObjProp{};
}

void Cov::removeAnySpecific(uint16_t compId, uint16_t host) {
  for (int next = firstOfComp_[compId]; next != 0;) {
    CovObjProp& e = entries_[next - 1];
    next = e.nextOfComp;
    if (e.host == host && e.slotId != ALL_SLOTS) releasEntry(&e);
  }
}

void Cov::hostGone(uint16_t host) {
  for (int i = 0; i < TABLE_SIZE; ++i) {
    if (entries_[i].used() && entries_[i].host == host) releasEntry(&entries_[i]);
  }
}

void Cov::freeAll() {
  for (int i = 0; i < TABLE_SIZE; ++i) {
    CovObjProp& e = entries_[i];
    if (e.used()) firstOfComp_[e.compId] = 0;
    e = CovObjProp{};
  }
  pending_ = false;
}

int Cov::usedCount() const {
  int n = 0;
  for (int i = 0; i < TABLE_SIZE; ++i) n += entries_[i].used() ? 1 : 0;
  return n;
}

// The component's chain runs in table order, so that its first entry is the
// one a walk over the table would meet first.
void Cov::linkEntry(int index) {
  CovObjProp& e = entries_[index];
  uint16_t* at = &firstOfComp_[e.compId];
  while (*at != 0 && *at - 1 < index) at = &entries_[*at - 1].nextOfComp;
  e.nextOfComp = *at;
  *at = static_cast<uint16_t>(index + 1);
}

void Cov::unlinkEntry(int index) {
  CovObjProp& e = entries_[index];
  uint16_t* at = &firstOfComp_[e.compId];
  while (*at != 0 && *at - 1 != index) at = &entries_[*at - 1].nextOfComp;
  if (*at != 0) *at = e.nextOfComp;
  e.nextOfComp = 0;
}

// ---- change marking ------------------------------------------------------------

void Cov::changed(uint16_t compId, uint8_t slotId) {
  // One entry per host at most covers the slot; each host is told.
  for (int next = firstOfComp_[compId]; next != 0;) {
    CovObjProp& e = entries_[next - 1];
    next = e.nextOfComp;
    if (slotId != ALL_SLOTS && e.slotId != slotId && e.slotId != ALL_SLOTS) continue;
    pending_ = true;
    // A full report still due covers the change; otherwise only changes go.
    if (e.state != CovObjProp::FULL_REPORT_DUE) e.state = CovObjProp::CHANGED;
    if (slotId != ALL_SLOTS && slotId < NUM_CHANGE_BITS) e.changeMask |= uint64_t{1} << slotId;
  }
}

void Cov::compRemoved(uint16_t compId) {
  if (compId == Component::NO_ID) return;
  for (int next = firstOfComp_[compId]; next != 0;) {
    CovObjProp& e = entries_[next - 1];
    next = e.nextOfComp;
    releasEntry(&e);
  }
}

// ---- reports -----------------------------------------------------------------------

bool Cov::work() {
  int sent = 0;
  while (sent < MAX_MESSAGES_PER_WORK && pending_ && sendCovMessage()) ++sent;
  return sent > 0;
}

bool Cov::sendCovMessage() {
  if (!pending_) return false;
  auto* service = static_cast<CommService*>(Sys::app.lookupService(CommService::TYPE));
  bool due = false;
  int refused = -1;  // a host already found without room in this search
  for (int k = 0; k < TABLE_SIZE; ++k) {
    const int i = (nextSearch_ + k) % TABLE_SIZE;
    const CovObjProp& e = entries_[i];
    if (e.state != CovObjProp::FULL_REPORT_DUE && e.state != CovObjProp::CHANGED) continue;
    due = true;
    if (e.host == refused) continue;
    if (service != nullptr && !service->hasRoomFor(e.host)) {
      refused = e.host;
      continue;
    }
    nextSearch_ = (i + 1) % TABLE_SIZE;
    if (sendFor(e.host)) return true;
    break;
  }
  // Nothing due, or nothing that can be sent; what waits for a host's room
  // keeps the table pending, to be looked at again at the next work call.
  if (!due || refused < 0) pending_ = false;
  return false;
}

bool Cov::sendFor(uint16_t host) {
  // Header with the tag left open: the engine's next tag is taken only by a
  // message that is really sent, so the host sees the tags in sequence.
  AppMsgOut out;
  out.truncate(0);
  out.writeU1(1);
  out.writeU1(MsgType::COV);
  out.writeU1(0);
  const int countPos = out.pos();
  out.writeU1(0);
  int count = 0;
  for (int i = 0; i < TABLE_SIZE; ++i) {
    CovObjProp& e = entries_[i];
    if (e.host != host) continue;
    if (e.state != CovObjProp::FULL_REPORT_DUE && e.state != CovObjProp::CHANGED) continue;
    const Component* c = Sys::app.lookup(e.compId);
    if (c == nullptr) {
      CommService::commLog().error("covRegTab contain an invalid component. Id: %d", e.compId);
      continue;
    }
    if (!report(out, *c, e, count)) break;
  }
  if (count == 0) return false;
  const int end = out.pos();
  out.type = MsgType::COV;
  out.tag = nextTagFor(host);
  out.host = host;
  out.setPos(2);
  out.writeU1(out.tag);
  out.setPos(countPos);
  out.writeU1(static_cast<uint8_t>(count));
  out.setPos(end);
  appComm.sendMessage(out);
  return true;
}

// The walk runs over the slots from the entry's resume index to the end:
// every readable slot it covers for a full report, only the changed ones
// otherwise. A walk that resumed then goes round over the slots before the
// resume index for changes made while the report was interrupted, so that
// no change is left behind with the entry marked reported.
bool Cov::report(AppMsgOut& out, const Component& c, CovObjProp& e, int& count) {
  const Type& t = c.type();
  const int n = t.slotCount();
  const bool single = e.slotId != ALL_SLOTS;
  const int lo = single ? e.slotId : 0;
  const int hi = single ? e.slotId + 1 : n;
  const int start = e.resumeIndex;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && start == 0) break;
    const bool takeAll = pass == 0 && e.state == CovObjProp::FULL_REPORT_DUE;
    const int from = pass == 0 ? start : 0;
    const int to = pass == 0 ? n : start;
    for (int k = from > lo ? from : lo; k < to && k < hi; ++k) {
      const Slot& s = t.slot(k);
      if (s.isAction()) continue;
      if (!takeAll && !hasChangeBit(e.changeMask, k)) continue;
      const int mark = out.pos();
      const int r = count < MAX_VALUES_PER_MESSAGE ? out.addObjPropVal(c, s) : MsgErr::EXCEEDED_MAX_MSG_SIZE;
      if (r == MsgErr::EXCEEDED_MAX_MSG_SIZE) {
        out.truncate(mark);
        e.resumeIndex = static_cast<uint8_t>(k);
        // Past the end once, what is left before the old resume index are
        // changes only.
        if (pass == 1) e.state = CovObjProp::CHANGED;
        return false;
      }
      if (r != 0) {
        // A value that cannot be encoded ends this entry's report.
        out.truncate(mark);
        e.resumeIndex = 0;
        e.state = CovObjProp::REPORTED;
        return true;
      }
      clearChangeBit(e.changeMask, k);
      ++count;
    }
  }
  e.resumeIndex = 0;
  e.state = CovObjProp::REPORTED;
  return true;
}

}  // namespace core
