/*
 * Converts between the JSON text of the mods file and a linked list of per-component entries.
 * Reading descends from loadMod() to component items and then to their properties, and a false at
 * any depth ends the whole read. Writing goes the other way: genModFromApp() gathers the list from
 * the live components, createMod() prints it into text_, and saveMod() hands that buffer to a
 * stream. Both directions share comps, so genModFromApp() has to run before saveMod() if the text
 * is to show the App's present state.
 */
#include "core/ModParser.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/App.h"
#include "core/ConfigProps.h"
#include "core/Log.h"
#include "core/Streams.h"
#include "core/Sys.h"

namespace core {

// ---- reading --------------------------------------------------------------

void ModParser::failed(const char* why) {
  appLog().error("%s", why);
  // Only the pointer is kept, so the text must outlive the parser; the callers here pass string
  // literals.
  failure = why;
}

bool ModParser::loadMod(char* text) {
  JsonDocument doc;
  if (text == nullptr || !json::parse(text, doc)) {
    failed("wrong value");
    return false;
  }
  const JsonValue* list = json::member(doc, "comps");
  if (list == nullptr) {
    failed("comps: parser wrongly");
    return false;
  }
  const JsonValue* tag = json::member(doc, "app");
  // A missing, non-numeric or floating-point tag does not fail the read: the parser just counts as
  // having no tag.
  hasAppTag = tag != nullptr && tag->IsNumber() && !tag->IsDouble();
  appTag = hasAppTag ? static_cast<uint64_t>(tag->GetInt64()) : 0;
  return processComps(*list);
}

bool ModParser::processComps(const JsonValue& list) {
  // A "comps" that is present but not an array reads as an empty list, not as a failure.
  if (!list.IsArray()) return true;
  // tail addresses the pointer to fill next, so entries append in file order, behind those already
  // in comps.
  ModEntry** tail = &comps;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (const JsonValue& item : list.GetArray()) {
    if (!processCompsItem(item, &tail)) return false;
  }
  return true;
}

bool ModParser::processCompsItem(const JsonValue& item, ModEntry*** tail) {
  const JsonValue* props = json::member(item, "props");
  if (props == nullptr) {
    failed("comps config: parser wrongly");
    return false;
  }
  const JsonValue* id = json::member(item, "id");
  if (id == nullptr || !id->IsNumber()) {
    failed("comps id: parser wrongly");
    return false;
  }
  const JsonValue* name = json::member(item, "name");
  if (name == nullptr || !name->IsString()) {
    failed("comps name: parser wrongly");
    return false;
  }
  // Zeroed memory makes props and next null, so the entry ends the list properly once linked. It
  // is linked before its properties are read, so release() still finds it if one of them fails.
  auto* entry = static_cast<ModEntry*>(std::calloc(1, sizeof(ModEntry)));
  if (entry == nullptr) {
    failed("ModEntry memory allocation failure");
    return false;
  }
  **tail = entry;
  *tail = &entry->next;
  entry->id = json::toInt(*id);
  json::copyName(*name, entry->name, sizeof entry->name);
  if (!props->IsArray()) return true;
  ConfigProps** propTail = &entry->props;
  for (const JsonValue& p : props->GetArray()) {
    if (!processCompsItemProp(p, &propTail)) return false;
  }
  return true;
}

bool ModParser::processCompsItemProp(const JsonValue& prop, ConfigProps*** tail) {
  const JsonValue* name = json::member(prop, "name");
  if (name == nullptr || !name->IsString()) {
    failed("comps config: name parser wrongly");
    return false;
  }
  const JsonValue* value = json::member(prop, "value");
  if (value == nullptr) {
    failed("comps config: value parser wrongly");
    return false;
  }
  ConfigProps* p = ConfigProps::create();
  if (p == nullptr) {
    failed("ConfigProps memory allocation failure");
    return false;
  }
  if (!json::readProperty(*name, *value, json::member(prop, "status"), false, p)) {
    failed("ConfigProps's strValue memory allocation failure");
    // The record is not linked yet, so release() could not reach it.
    ConfigProps::freeList(p);
    return false;
  }
  **tail = p;
  *tail = &p->next;
  return true;
}

// ---- writing --------------------------------------------------------------

bool ModParser::genModFromApp() {
  releaseComps(comps);
  comps = nullptr;
  App& app = Sys::app;
  ModEntry** tail = &comps;
  const int last = app.maxId();
  for (int id = 0; id <= last; ++id) {
    const Component* c = app.lookup(id);
    if (c == nullptr) continue;
    // The returned records belong to this loop until an entry takes them, hence the freeList()
    // when calloc fails. Null means the component gets no entry.
    ConfigProps* props = c->saveMods();
    if (props == nullptr) continue;
    auto* entry = static_cast<ModEntry*>(std::calloc(1, sizeof(ModEntry)));
    if (entry == nullptr) {
      ConfigProps::freeList(props);
      appLog().error("Out of memory in ModParser::genModFromApp");
      return false;
    }
    entry->id = id;
    // Cuts a name longer than 63 characters and still terminates it.
    std::snprintf(entry->name, sizeof entry->name, "%s", c->name);
    entry->props = props;
    *tail = entry;
    tail = &entry->next;
  }
  return true;
}

bool ModParser::createMod() {
  text_.clear();
  if (!text_.reserve(4096)) {
    appLog().error("Unable create root node");
    return false;
  }
  json::Writer w(text_);
  w.startObject();
  w.key("comps");
  w.startArray();
  createComps(w, comps);
  w.endArray();
  if (hasAppTag) {
    w.key("app");
    // Tags made by ModUtil have their top bit clear, so they stay positive as signed integers.
    w.integer(static_cast<int64_t>(appTag));
  }
  w.endObject();
  text_.Put('\n');
  // The writer calls above are not checked one by one; this single test decides for the whole
  // text.
  if (text_.failed()) {
    appLog().error("Unable create comps node");
    return false;
  }
  return true;
}

void ModParser::createComps(json::Writer& w, const ModEntry* list) {
  for (const ModEntry* e = list; e != nullptr; e = e->next) {
    w.startObject();
    w.key("props");
    w.startArray();
    createSlots(w, e->props);
    w.endArray();
    w.key("id");
    w.integer(e->id);
    w.key("name");
    w.string(e->name);
    w.endObject();
  }
}

void ModParser::createSlots(json::Writer& w, const ConfigProps* props) {
  for (const ConfigProps* p = props; p != nullptr; p = p->next) w.property(*p);
}

bool ModParser::saveMod(OutStream& out) {
  if (!createMod()) return false;
  // writeBytes() takes an int length, so a larger text is refused before the cast.
  if (text_.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return out.writeBytes(reinterpret_cast<const unsigned char*>(text_.data()), 0,
                        static_cast<int>(text_.size()));
}

// ---- release --------------------------------------------------------------

void ModParser::release() {
  releaseComps(comps);
  // Lets the destructor call release() again without freeing twice.
  comps = nullptr;
}

void ModParser::releaseComps(ModEntry* list) {
  while (list != nullptr) {
    ModEntry* next = list->next;
    releaseProps(list->props);
    std::free(list);
    list = next;
  }
}

void ModParser::releaseProps(ConfigProps* list) { ConfigProps::freeList(list); }

}  // namespace core
