/*
 * Parses an application text into entry lists and walks them without making a component or a link.
 * The schema comes first, then the component tree, then the links, and the first failure ends the
 * check with its code and a message. The tree walk fills a table from component id to type, and
 * the link walk reads that table to find the ends and their slots, so the order of the two is
 * fixed.
 */
#include "core/AppFileCheck.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/App.h"
#include "core/Err.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "core/VynParser.h"

namespace core {

namespace {

struct Checked {
  const Type* type;
};

class Checker {
 public:
  Checker(char* why, size_t whyLen) : why_(why), whyLen_(whyLen) {}

  // Siblings are walked in a loop and children by recursion, each entry checked before its
  // children, so the fault reported is the first in file order.
  int comps(const CompsEntry* list, bool atRoot) {
    for (const CompsEntry* e = list; e != nullptr; e = e->next) {
      if (e->id < 0) return fail(Err::UNEXPECTED_EOF, "component \"%s\": negative id %d", e->name, e->id);
      const Kit& kit = Sys::findKit(e->kitName);
      if (kit.isNull()) return fail(Err::INVALID_KIT_ID, "component %d \"%s\": no kit \"%s\"", e->id, e->name, e->kitName);
      const Type& t = kit.findType(e->typeName);
      if (t.isNull()) {
        return fail(Err::INVALID_TYPE_ID, "component %d \"%s\": kit \"%s\" has no type \"%s\"", e->id, e->name,
                    e->kitName, e->typeName);
      }
      const bool isApp = t == App::TYPE;
      // The flag stays set for the whole walk, so a second top entry of this type fails even with
      // id 0.
      if (isApp && (e->id != 0 || !atRoot || appSeen_)) {
        return fail(Err::SUPPORT_ONE_APP, "component %d \"%s\": an App that is not the root", e->id, e->name);
      }
      if (!isApp && atRoot) {
        return fail(Err::CANNOT_INSERT, "component %d \"%s\": beside the App, outside its tree", e->id, e->name);
      }
      if (isApp) {
        appSeen_ = true;
      } else {
        // Id 0 belongs to the App and NO_ID means none, so neither can name another component.
        if (e->id == 0 || e->id >= Component::NO_ID) {
          return fail(Err::CANNOT_INSERT, "component %d \"%s\": no such id", e->id, e->name);
        }
        if (static_cast<size_t>(e->id) >= types_.size()) types_.resize(static_cast<size_t>(e->id) + 1, nullptr);
        if (types_[static_cast<size_t>(e->id)] != nullptr) {
          return fail(Err::CANNOT_INSERT, "component %d \"%s\": id used twice", e->id, e->name);
        }
      }
      // The App skips the branch above, so the table may still be empty here; for other entries
      // this changes nothing.
      if (static_cast<size_t>(e->id) >= types_.size()) types_.resize(static_cast<size_t>(e->id) + 1, nullptr);
      types_[static_cast<size_t>(e->id)] = &t;
      if (t.is(PlatformService::TYPE)) platformSeen_ = true;
      // The entry's own id is already in the table, so a child of component 7 that also has id 7
      // is refused as a duplicate.
      if (int rc = comps(e->children, false)) return rc;
    }
    return 0;
  }

  int links(const LinkEntry* list) {
    // One row per id in the table, each empty until a link arrives; a non-null typeOf(toId) proves
    // that the row exists.
    std::vector<std::vector<bool>> linked(types_.size());
    for (const LinkEntry* l = list; l != nullptr; l = l->next) {
      const Type* from = typeOf(l->fromId);
      const Type* to = typeOf(l->toId);
      if (from == nullptr || to == nullptr) {
        return fail(Err::CANNOT_LOAD_LINK, "link %d.%s -> %d.%s: no component %d", l->fromId, l->fromSlot, l->toId,
                    l->toSlot, from == nullptr ? l->fromId : l->toId);
      }
      const Slot& toSlot = to->findSlot(l->toSlot);
      if (toSlot.isNull()) {
        // Loads, and links nothing; but the same one twice is refused.
        const int fromSlot = from->findSlot(l->fromSlot).id;
        // Such a link leaves no mark, so the earlier entries are searched instead. Source slots
        // are compared by id, not by text: two names that resolve to the same id count as the same
        // link.
        for (const LinkEntry* k = list; k != l; k = k->next) {
          if (k->fromId == l->fromId && k->toId == l->toId &&
              to->findSlot(k->toSlot).isNull() && from->findSlot(k->fromSlot).id == fromSlot) {
            return fail(Err::CANNOT_LOAD_LINK, "link %d.%s -> %d.%s: given twice", l->fromId, l->fromSlot, l->toId,
                        l->toSlot);
          }
        }
        continue;
      }
      std::vector<bool>& marks = linked[static_cast<size_t>(l->toId)];
      // Rows grow on demand: slot id 5 on an empty row makes six marks, the new ones false.
      if (marks.size() <= toSlot.id) marks.resize(static_cast<size_t>(toSlot.id) + 1, false);
      if (marks[toSlot.id]) {
        return fail(Err::CANNOT_LOAD_LINK, "link %d.%s -> %d.%s: that slot has a link already", l->fromId,
                    l->fromSlot, l->toId, l->toSlot);
      }
      marks[toSlot.id] = true;
    }
    return 0;
  }

  bool appSeen() const { return appSeen_; }
  bool platformSeen() const { return platformSeen_; }

  // Hands the code back so that a caller can report and return in one statement; a text too long
  // for the buffer is cut.
  int fail(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(why_, whyLen_, fmt, args);
    va_end(args);
    return code;
  }

 private:
  // Null also for a gap: with ids 0 and 9 the table has ten places, and id 4 finds nothing.
  const Type* typeOf(int id) const {
    return id >= 0 && static_cast<size_t>(id) < types_.size() ? types_[static_cast<size_t>(id)] : nullptr;
  }

  char* why_;
  size_t whyLen_;
  bool appSeen_ = false;
  bool platformSeen_ = false;
  std::vector<const Type*> types_;  // by component id
};

}  // namespace

int checkAppFile(char* text, char* why, size_t whyLen) {
  if (why != nullptr && whyLen > 0) why[0] = '\0';
  // Takes the messages when the caller wants none, so fail() needs no null test; declared before
  // the checker, which keeps a pointer to it.
  char scratch[8];
  Checker check(why != nullptr ? why : scratch, why != nullptr ? whyLen : sizeof scratch);
  VynParser parser;
  if (!parser.loadVynFromBuffer(text)) return check.fail(Err::CANNOT_OPEN_FILE, "%s", parser.failure());
  // A kit whose checksum differs is only logged as a warning there and passes.
  if (int rc = Sys::app.loadSchema(parser)) {
    return check.fail(rc, "%s", rc == Err::INVALID_VERSION ? "version is not 0.1" : "product, vendor or kits unknown to this engine");
  }
  if (int rc = check.comps(parser.comps, true)) return rc;
  // Any other top entry has already failed, so this catches an empty component list.
  if (!check.appSeen()) return check.fail(Err::SUPPORT_ONE_APP, "no App at the root");
  if (int rc = check.links(parser.links)) return rc;
  // Without it the application cannot start, and the default one runs.
  if (!check.platformSeen()) return check.fail(Err::NO_PLATFORM_SERVICE, "no PlatformService in the application");
  return 0;
}

}  // namespace core
