#include "core/ExeUtil.h"

#include <algorithm>
#include <new>

#include "core/App.h"
#include "core/Link.h"
#include "core/LinkCarry.h"
#include "core/Service.h"
#include "core/Sys.h"
#include "base/SysUtil.h"

namespace core {

namespace {

constexpr int64_t NS_PER_MS = 1'000'000;

// Propagates the links into `c` and runs it when its type executes.
inline void runComponent(App& app, const App::TableView& components, Component& c) {
  app.executingCompId = c.id;
  // A link stands in its target's list only while both ends are in the
  // table, and the table never shrinks under a live application, so its
  // source id needs no range check.
  for (const Link* l = c.linksIn; l != nullptr; l = l->nextIn) {
    if (Component* from = components.table[l->fromComp]) l->carryInto(*from, c);
  }
  const Type& t = c.typeRecord();
  if (!t.executes()) return;
  if (t.pure()) {
    if (!c.flags.changedSinceRun()) return;
    c.execute();
    // What the block itself wrote is a function of its inputs: only a
    // later change makes it run again.
    c.flags.clearChangedSinceRun();
    return;
  }
  c.execute();
}

}  // namespace

void ExeLevel::setScansPerCycle(int n) {
  if (n < 1) n = 1;
  if (size <= 0) {
    chunk = 0;
    scansPerCycle = 0;
  } else {
    chunk = (size + n - 1) / n;
    scansPerCycle = n;
  }
  scanCount = 0;
}

void ExeLevel::execute(const uint32_t* items, int levelIndex) {
  App& app = Sys::app;
  const bool diag = app.getScanDiagEnable();
  const int64_t t0 = diag ? SysUtil::ticks() : 0;

  // Blocks add and remove no components while they execute.
  const App::TableView components = app.tableView();
  const int last = std::min(cursor + chunk - 1, end);
  for (int i = cursor; i <= last; ++i) {
    Component* c = components.lookup(static_cast<int>(items[i] & 0xFFFF));
    if (c != nullptr) runComponent(app, components, *c);
  }
  if (last >= cursor) cursor = last + 1;

  if (diag) {
    app.calcExecuteTimes(levelIndex + 1, static_cast<float>(SysUtil::ticks() - t0) / NS_PER_MS);
  }
  if (++scanCount >= scansPerCycle) {
    scanCount = 0;
    cursor = start;
  }
}

uint32_t ExeUtil::rank(const Component& c) {
  const uint32_t exeParam = c.getExeParam();
  return ((exeParam >> 6) & 0x3) << 22 | (exeParam & 0x3F) << 16 | c.id;
}

bool ExeUtil::initExe() {
  App& app = Sys::app;
  const int highest = app.maxId();
  bool ok = true;
  if (capacity < highest) {
    // 20 % headroom, so that a few added components do not force a new
    // array at the next rebuild. Ids are below 0xFFFF, so the capped size
    // still holds every id.
    const int wanted = std::min(static_cast<int>(highest * 1.2), 0xFFFF);
    auto* grown = new (std::nothrow) uint32_t[wanted];
    if (grown == nullptr) {
      ok = false;
    } else {
      items.reset(grown);
      capacity = static_cast<uint16_t>(wanted);
    }
  }

  count = 0;
  if (ok) {
    for (int compId = 1; compId <= highest; ++compId) {
      const Component* c = app.lookup(compId);
      if (c != nullptr) items[count++] = rank(*c);
    }
    std::sort(items.get(), items.get() + count);
  }

  // Consecutive runs of the sorted ranks, one per level field value.
  int at = 0;
  for (int level = 0; level < LEVELS; ++level) {
    ExeLevel& l = levels[level];
    l.start = at;
    while (at < count && levelOf(items[at]) == level) ++at;
    l.end = at - 1;
    l.size = at - l.start;
    l.cursor = l.start;
  }

  ExeLevel& first = levels[0];
  first.chunk = first.size;
  first.scansPerCycle = first.size > 0 ? 1 : 0;
  first.scanCount = 0;
  levels[1].setScansPerCycle(app.getScansLevel2());
  levels[2].setScansPerCycle(app.getScansLevel3());
  levels[3].setScansPerCycle(app.getScansLevel4());
  return ok;
}

void ExeUtil::execute() {
  for (int level = 0; level < LEVELS; ++level) {
    if (levels[level].size > 0) levels[level].execute(items.get(), level);
  }
}

void ExeUtil::scanAllComps() {
  App& app = Sys::app;
  for (int i = 0; i < count; ++i) {
    Component* c = app.lookup(static_cast<int>(items[i] & 0xFFFF));
    if (c == nullptr || c->type().is(Service::TYPE)) continue;
    app.executingCompId = c->id;
    if (c->type().executes()) c->execute();
  }
}

}  // namespace core
