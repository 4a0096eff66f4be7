// Editing of the running application: finding, adding and removing
// components, and inserting, finding and removing links.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/App.h"
#include "core/Link.h"
#include "core/Service.h"

namespace core {

Component& App::findComponent(const char* path) const {
  if (path == nullptr) return NULL_COMP;
  if (std::strcmp(path, ".") == 0) return const_cast<App&>(*this);
  const Component* c = this;
  const char* p = path;
  while (true) {
    const char* slash = std::strchr(p, '/');
    const size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (len == 0) return NULL_COMP;  // an empty step
    c = c->findChildComponent(p, static_cast<unsigned>(len));
    if (c == nullptr) return NULL_COMP;
    if (slash == nullptr) return const_cast<Component&>(*c);
    p = slash + 1;
  }
}

Component& App::findComponent(const Type& t) const {
  for (int i = 0; i < capacity_; ++i) {
    Component* c = components_[i];
    if (c != nullptr && c->type() == t) return *c;
  }
  return NULL_COMP;
}

bool App::hasSingleton(const Type& t) const {
  return t.singleton() && !findComponent(t).isNull();
}

Component& App::add(Component& parent, const char* childName, const Type& t) {
  if (parent.isNull() || childName == nullptr) return NULL_COMP;
  if (parent.findChildComponent(childName) != nullptr) return NULL_COMP;
  if (hasSingleton(t)) {
    appLog().error("Cannot add %s: the application already holds its one %s::%s", childName, t.kit().name,
                   t.name);
    return NULL_COMP;
  }
  int newId = -1;
  for (int i = std::max(freeFrom_, 1); i < capacity_; ++i) {
    if (components_[i] == nullptr) {
      newId = i;
      break;
    }
  }
  freeFrom_ = newId < 0 ? capacity_ : newId;
  if (newId < 0) {
    // No free entry: grow by 8 and take the first new one.
    newId = capacity_ > 0 ? capacity_ : 1;
    if (!reserveTable(newId + 8)) return NULL_COMP;
  }
  Component* c = t.addComponentInstance();
  if (c == nullptr) return NULL_COMP;
  std::snprintf(c->name, sizeof c->name, "%s", childName);
  if (!insertAt(c, newId)) {
    delete c;
    return NULL_COMP;
  }
  c->parentId = parent.id;
  // Append at the end of the parent's child list; a chain that reaches an
  // id that does not resolve undoes the add.
  bool linked = false;
  if (parent.firstChildId == NO_ID) {
    parent.firstChildId = c->id;
    linked = true;
  } else {
    for (Component* sib = lookup(parent.firstChildId); sib != nullptr; sib = lookup(sib->nextSiblingId)) {
      if (sib->nextSiblingId == NO_ID) {
        sib->nextSiblingId = c->id;
        linked = true;
        break;
      }
    }
  }
  if (!linked) {
    clearEntry(newId);
    if (services_ == c) services_ = static_cast<Service*>(c)->nextService;
    delete c;
    return NULL_COMP;
  }
  if (running) {
    parent.childEvent(1, *c);
    c->parentEvent(1, parent);
    c->loaded();
    c->start();
  }
  orderDirty = true;
  recountComponents();
  return *c;
}

bool App::removeComp(Component& c) {
  if (c.isNull() || c.id >= capacity_ || components_[c.id] != &c) return false;
  Component* parent = lookup(c.parentId);
  if (parent == nullptr) return false;  // also the App itself
  if (running) c.stop();
  // Children first, each with its own subtree.
  while (c.firstChildId != NO_ID) {
    Component* child = lookup(c.firstChildId);
    if (child == nullptr || !removeComp(*child)) {
      c.firstChildId = NO_ID;  // a broken chain: nothing more can be reached
      break;
    }
  }
  clearEntry(c.id);
  orderDirty = true;
  if (c.type().is(Service::TYPE)) {
    for (Service** s = &services_; *s != nullptr; s = &(*s)->nextService) {
      if (*s == &c) {
        *s = (*s)->nextService;
        break;
      }
    }
  }
  // Out of the parent's child list.
  if (parent->firstChildId == c.id) {
    parent->firstChildId = c.nextSiblingId;
  } else {
    for (Component* sib = lookup(parent->firstChildId); sib != nullptr; sib = lookup(sib->nextSiblingId)) {
      if (sib->nextSiblingId == c.id) {
        sib->nextSiblingId = c.nextSiblingId;
        break;
      }
    }
  }
  // The component no longer resolves, so removeLink updates only the other
  // end of each link. Links stand only in their target's incoming list:
  // the links leaving the component are found in the other components'
  // lists (removing components is rare; keeping no outgoing lists keeps
  // every component and link smaller).
  removeLinksFrom(c.id);
  for (Link* l = c.linksIn; l != nullptr;) {
    Link* next = l->nextIn;
    removeLink(l);
    l = next;
  }
  c.linksIn = nullptr;
  if (running) {
    parent->childEvent(0, c);
    c.parentEvent(0, *parent);
  }
  if (CovMonitor* m = Component::covMonitor()) m->compRemoved(c.id);
  delete &c;
  recountComponents();
  return true;
}

Link* App::addLink(Component& from, const Slot& fromSlot, Component& to, const Slot& toSlot) {
  Component* target = lookup(to.id);
  if (target == nullptr || target != &to) return nullptr;
  if (!to.acceptsLink(toSlot)) return nullptr;
  for (Link* l = target->linksIn; l != nullptr; l = l->nextIn) {
    if (l->toSlot == toSlot.id) return nullptr;  // one incoming link per target slot
  }
  Link* link = new (std::nothrow) Link();
  if (link == nullptr) return nullptr;
  link->fromComp = from.id;
  link->fromSlot = fromSlot.id;
  link->toComp = to.id;
  link->toSlot = toSlot.id;
  if (!insertLink(link)) {
    delete link;
    return nullptr;
  }
  if (running) {
    to.linkEvent(1, link);
    from.linkEvent(1, link);
  }
  return link;
}

void App::removeLinksFrom(int compId) {
  auto from = [compId](const Link* l) { return l->fromComp == compId; };
  for (int id = 0; id < capacity_; ++id) {
    Component* target = components_[id];
    if (target == nullptr) continue;
    for (Link* l = target->linksIn; l != nullptr;) {
      Link* next = l->nextIn;
      if (from(l)) removeLink(l);
      l = next;
    }
  }
}

bool App::insertLink(Link* link) {
  if (link == nullptr) return false;
  Component* from = lookup(link->fromComp);
  Component* to = lookup(link->toComp);
  if (from == nullptr || to == nullptr) return false;
  link->resolve(*from, *to);
  link->nextIn = to->linksIn;
  to->linksIn = link;
  to->flags.setLinked(link->toSlot);
  return true;
}

Link* App::lookupLink(int fromId, int fromSlotId, int toId, int toSlotId) const {
  Component* to = lookup(toId);
  if (to == nullptr) return nullptr;
  for (Link* l = to->linksIn; l != nullptr; l = l->nextIn) {
    if (l->fromComp == fromId && l->fromSlot == fromSlotId && l->toSlot == toSlotId) return l;
  }
  return nullptr;
}

bool App::removeLink(Link* link) {
  if (link == nullptr) return false;
  Component* from = lookup(link->fromComp);
  Component* to = lookup(link->toComp);
  if (to != nullptr) {
    for (Link** l = &to->linksIn; *l != nullptr; l = &(*l)->nextIn) {
      if (*l == link) {
        *l = link->nextIn;
        break;
      }
    }
    const Slot& target = to->type().slot(link->toSlot);
    if (!target.isNull() && !target.isAction()) {
      // Back to the default at once, with no change notification.
      to->setToDefault(target);
      to->flags.clearLinked(target.id);
    }
  }
  if (running) {
    if (from != nullptr) from->linkEvent(0, link);
    if (to != nullptr) to->linkEvent(0, link);
  }
  delete link;
  return from != nullptr && to != nullptr;
}

}  // namespace core
