// vynctl watch: subscribe with COV_REG and print the COV messages of the
// component as they arrive.
#include <algorithm>

#include "Ctl.h"
#include "CtlRunner.h"
#include "comm/WireMsg.h"

namespace vynctl::detail {

namespace {

// How often the loop looks at the stop request while no report comes.
constexpr int POLL_MS = 100;
// The unsubscription on the way out waits at most this long.
constexpr int UNSUBSCRIBE_WAIT_MS = 1000;

}  // namespace

int Runner::watch() {
  if (int r = resolveComponent()) return r;
  std::vector<uint8_t> ids;
  if (int r = resolveSlotIds(ids)) return r;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  client_.drainEvents();  // anything that came before the subscription is not ours
  host::Outcome o = calls_.covRegister(host::EngineCalls::COV_SUBSCRIBE, compId_, ids);
  if (!o.ok()) {
    return failed(o, "COV_REG",
                  {{core::MsgErr::INVALID_OBJECT_ID, "there is no component with id " + std::to_string(compId_)},
                   {core::MsgErr::INVALID_PROP_ID, "a slot id is beyond the slots of " + typeName_},
                   {core::wire::COV_TABLE_FULL, "the engine's subscription table is full (2048 entries)"}});
  }

  if (int r = loadEnumTexts(ids)) return r;
  long reports = 0;
  std::vector<host::PropValue> values;
  std::vector<host::PropValue> ours;
  while (!stopRequested() && (args_.count == 0 || reports < args_.count)) {
    if (!client_.waitForEvent(POLL_MS)) {
      if (!client_.connected()) {
        host::Outcome lost;
        lost.result = host::Result::DISCONNECTED;
        return failed(lost, "COV_REG");
      }
      continue;
    }
    for (const host::Message& m : client_.drainEvents()) {
      if (!host::parseCovMessage(m, values)) continue;  // not a report, or one that does not parse
      // Reports may cover more than this watch asked for (other clients of
      // this process): keep
      // only the values this watch asked for.
      ours.clear();
      for (host::PropValue& p : values) {
        if (p.comp != compId_) continue;
        if (!ids.empty() && !std::binary_search(ids.begin(), ids.end(), p.slot)) continue;
        ours.push_back(std::move(p));
      }
      if (ours.empty()) continue;
      printValues(ours);
      rememberEnumTexts(type_, ours, enumTexts_);  // a changed list names the values after it
      out_.flush();
      if (args_.count != 0 && ++reports >= args_.count) break;
    }
  }

  // Leave the engine's table as it was found.
  host::EngineCalls quick(client_, std::min(args_.timeoutMs, UNSUBSCRIBE_WAIT_MS));
  o = quick.covRegister(host::EngineCalls::COV_UNSUBSCRIBE, compId_, ids);
  if (!o.ok()) {
    err_ << "vynctl: watch: the subscription could not be ended ("
         << (o.error != 0 ? core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error)) : host::toString(o.result))
         << "); the engine drops it when this command ends\n";
  }
  return EXIT_OK;
}

}  // namespace vynctl::detail
