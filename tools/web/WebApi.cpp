/*
 * Answers the page's JSON requests by asking the engine and joining its replies into text.
 * handle() checks sizes, method, route and token, takes the current engine session and passes its
 * calls to the handler of the route, which checks its own parameters before it asks. The handlers'
 * questions run under a Place, a permit counted per thread, so that parallel helpers of several
 * requests share one limit. typeOf() records each component's catalog type in types_ under mu_;
 * eventJson() later reads it to describe a live value without asking the engine. watch() hands the
 * wanted slots to the LiveHub.
 */
#include "WebApi.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <set>
#include <vector>

#include "InFlight.h"
#include "SlotText.h"
#include "ValueText.h"
#include "comm/WireMsg.h"

namespace vynweb {

namespace {

using vynctl::jsonString;

// The text is joined in without quotes of its own, since jsonString() supplies them.
ApiResponse error(int status, const std::string& text) { return {status, "{\"error\":" + jsonString(text) + "}"}; }
ApiResponse ok(std::string body) { return {200, std::move(body)}; }

// What an exchange that did not go well answers the page.
ApiResponse engineError(const host::Outcome& o, const std::string& what) {
  // An id the engine does not know is the caller's mistake, so it becomes 404 whatever question
  // met it; `what` is then left out of the answer.
  if (o.error == core::MsgErr::INVALID_OBJECT_ID || o.error == core::MsgErr::UNKNOWN_COMPONENT) {
    return error(404, "no such component");
  }
  if (o.error == core::MsgErr::INVALID_PROP_ID || o.error == core::MsgErr::UNKNOWN_SLOT) {
    return error(404, "no such slot");
  }
  // The most exact cause wins: the engine's own error code, then a reply that could not be parsed,
  // then the result of the exchange itself.
  std::string why = o.error != 0 ? core::MsgErrorToStr::errorToString(static_cast<unsigned>(o.error))
                    : o.badReply ? "a reply that does not parse"
                                 : host::toString(o.result);
  return error(502, what + ": the engine answered " + why);
}

// A decimal number lo..hi of at most 5 digits.
bool parseSmall(const std::string& text, int lo, int hi, int& out) {
  // The length and digit tests come before std::stoi, which would throw on text without a number
  // or on one too large for an int. Five digits reach 99999 at most. Signs and spaces are refused,
  // leading zeros are not: "00012" gives 12.
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int v = std::stoi(text);
  // `out` is written only on success: with the range 0..65534, "65535" returns false and leaves
  // the caller's variable as it was.
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Returns false with the finished 400 answer in `bad`, so that a handler can return it at once;
// `id` is set only on true.
bool paramId(const ApiRequest& r, uint16_t& id, ApiResponse& bad) {
  const auto at = r.params.find("id");
  int v;
  // The missing parameter is tested first, since at->second must not be read at the end of the
  // map. `v` has no value until parseSmall() returns true.
  if (at == r.params.end() || !parseSmall(at->second, 0, 0xFFFE, v)) {
    bad = error(400, "id must be a component id, 0..65534");
    return false;
  }
  id = static_cast<uint16_t>(v);
  return true;
}

// `out` is written before the range is checked, so after false it may hold a number out of range
// and must not be used. A fraction or a number in quotes fails IsInt().
bool jsonInt(const rapidjson::Value& obj, const char* key, int lo, int hi, int& out) {
  const auto m = obj.FindMember(key);
  if (m == obj.MemberEnd() || !m->value.IsInt()) return false;
  out = m->value.GetInt();
  return out >= lo && out <= hi;
}

// Falls back to the number, such as "slot 7", both when the type is unknown and when the type has
// no such slot.
std::string slotName(const host::CatalogType* type, uint8_t id) {
  const host::CatalogSlot* s = type != nullptr ? type->slot(id) : nullptr;
  return s == nullptr ? "slot " + std::to_string(id) : s->name;
}

// The "App.a.b" path as "a/b"; the App is ".".
std::string slashFromDotted(const std::string& dotted) {
  // Only the part up to the first dot is the App's name: "App.Plant.k" becomes "Plant.k" and then
  // "Plant/k", while "App" alone has no dot and gives ".".
  const size_t dot = dotted.find('.');
  if (dot == std::string::npos) return ".";
  std::string p = dotted.substr(dot + 1);
  std::replace(p.begin(), p.end(), '.', '/');
  return p;
}

// The places this thread holds (one at most; nested holds count here).
thread_local int placesHeld = 0;

}  // namespace

// The old count decides, so only a thread's outermost Place waits for a permit. A job of
// forEachInFlight() that calls typeOf() nests two of them; if each took a permit, four such jobs
// could hold all four and wait for a fifth without end.
WebApi::Place::Place(std::counting_semaphore<host::REQUESTS_IN_FLIGHT>& places) : places_(places) {
  if (placesHeld++ == 0) places_.acquire();
}

// The count is per thread, so a Place must end on the thread that made it. The permit goes back
// when the outermost one ends.
WebApi::Place::~Place() {
  if (--placesHeld == 0) places_.release();
}

// Each job holds a place while it asks, so the helpers of several HTTP
// requests together never have more in flight than the places allow.
template <class F>
void WebApi::forEachInFlight(size_t n, F job) {
  // Callers read the results right after this call and their jobs write to the caller's local
  // variables, so they rely on all jobs having ended when it returns.
  host::inFlight(n, IN_FLIGHT, [&](size_t i) {
    // Taken inside the job, on the thread that runs it, so that a Place nested in the job finds
    // the count already raised.
    Place held(places_);
    job(i);
  });
}

bool constantTimeEqual(const std::string& a, const std::string& b) {
  // Every byte of the longer one is looked at, whatever matches.
  const size_t n = std::max(a.size(), b.size());
  // The shorter text is padded with zero bytes below, so a difference in length has to be noted
  // here; otherwise a text would equal itself followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and the loop has no early exit, so the time does not tell
    // where the first one is. 'a' against 'b' gives 0x61 ^ 0x62 = 3, and no later byte can clear
    // those bits.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// The order of the checks matters: sizes before anything is parsed or compared, the route before
// the token, and the token before the engine is asked.
ApiResponse WebApi::handle(const ApiRequest& r) {
  if (r.body.size() > MAX_BODY) return error(413, "the request body is larger than 64 KiB");
  for (const auto& [k, v] : r.params) {
    if (k.size() > 32 || v.size() > 1024) return error(400, "a parameter is too long");
  }
  const bool get = r.method == "GET";
  if (!get && r.method != "POST") return error(405, "only GET and POST");
  // Answered before a session is needed, so the page can learn that the engine is offline.
  if (get && r.path == "/api/info") {
    return ok(std::string("{\"tokenRequired\":true,\"catalog\":") + (catalog_ != nullptr ? "true" : "false") +
              ",\"engine\":" + (link_.online() ? "true" : "false") + "}");
  }
  // Built once, on the first request that gets here; the language makes that initialization safe
  // when several threads arrive together.
  static const std::vector<std::string> gets = {"/api/children", "/api/comp", "/api/sheet", "/api/resolve",
                                                "/api/read"};
  static const std::vector<std::string> posts = {"/api/watch", "/api/write", "/api/invoke"};
  // The path is looked up among the routes of its own method, so a GET of /api/write answers 404
  // and cannot reach write().
  const std::vector<std::string>& routes = get ? gets : posts;
  const bool known = std::find(routes.begin(), routes.end(), r.path) != routes.end();
  if (!known) return error(404, "no such API call");
  // /api/watch needs no token, since it only chooses what a stream shows. If the API was given an
  // empty token, writes and invokes are refused whatever the request carries.
  if (!get && r.path != "/api/watch" && (!constantTimeEqual(r.token, token_) || token_.empty())) {
    return error(403, "writes and invokes need the token vynweb printed at its start (header X-Vyn-Token)");
  }
  // This shared pointer keeps the session and its calls alive until the handler returns, even if
  // the link drops the session meanwhile.
  const std::shared_ptr<EngineLink::Session> s = link_.session();
  // What a page shows is kept while the engine is away, and subscribed
  // when it is back.
  if (r.path == "/api/watch") return watch(s != nullptr ? s->calls.get() : nullptr, r);
  if (s == nullptr) return error(503, "engine offline: vynweb is reconnecting");
  if (get) {
    if (r.path == "/api/children") return children(*s->calls, r);
    if (r.path == "/api/comp") return comp(*s->calls, r);
    if (r.path == "/api/sheet") return sheet(*s->calls, r);
    if (r.path == "/api/resolve") return resolve(*s->calls, r);
    // The route list was checked above, so /api/read is the only GET path left here.
    return read(*s->calls, r);
  }
  // Only /api/write and /api/invoke get this far; the flag tells them apart.
  return write(*s->calls, r, r.path == "/api/invoke");
}

// Asks the engine for the type name on each call and replaces the entry in types_, which is not
// consulted here. Null has two meanings, so callers look at `o` first: not ok is a failed
// question, ok with null is a type the catalog does not describe, or no catalog at all.
const host::CatalogType* WebApi::typeOf(host::EngineCalls& calls, uint16_t comp, std::string& typeName, host::Outcome& o) {
  {
    // The block ends this hold before the catalog lookup and the lock, so that no permit taken
    // here is kept while waiting for mu_.
    Place held(places_);
    o = calls.typeName(comp, typeName);
  }
  if (!o.ok()) return nullptr;
  const host::CatalogType* t = catalog_ != nullptr ? catalog_->findType(typeName) : nullptr;
  // Jobs of forEachInFlight() call this from several threads at once, and eventJson() may read the
  // map meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  types_[comp] = {typeName, t};
  return t;
}

// Without a catalog type the value is written as not being text, and the slot is known by its
// number only.
std::string WebApi::valueJson(const host::CatalogType* type, const host::PropValue& p) const {
  const host::CatalogSlot* s = type != nullptr ? type->slot(p.slot) : nullptr;
  const bool isText = s != nullptr && s->isText;
  std::string j = "{\"s\":" + std::to_string(p.slot) + ",\"v\":" + vynctl::jsonValue(p.value, isText);
  // "st" and "bits" are written only for value types that carry a status. The page tells "no
  // status" from "status ok" by whether "st" is there.
  if (host::Value::isStatusType(p.value.typeId)) {
    j += ",\"st\":" + std::to_string(p.value.status) + ",\"bits\":[";
    bool first = true;
    for (const std::string& b : vynctl::statusNames(p.value.status)) {
      j += (first ? "" : ",") + jsonString(b);
      first = false;
    }
    j += "]";
  }
  return j + "}";
}

std::string WebApi::eventJson(const host::PropValue& v) {
  const host::CatalogType* type = nullptr;
  {
    // The lock covers only the map lookup. The pointer leads into the catalog, not into the map,
    // so it stays good after the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = types_.find(v.comp);
    if (at != types_.end()) type = at->second.second;
  }
  std::string j = valueJson(type, v);
  // The component is put in front by dropping the opening brace: {"s":3,"v":1} of component 12
  // becomes {"c":12,"s":3,"v":1}. This relies on valueJson() returning an object that is not
  // empty.
  return "{\"c\":" + std::to_string(v.comp) + "," + j.substr(1);
}

// `path` is left as it was when the engine refuses, so callers check the outcome before using it.
host::Outcome WebApi::slashPath(host::EngineCalls& calls, uint16_t comp, std::string& path) {
  std::string dotted;
  Place held(places_);
  const host::Outcome o = calls.path(comp, dotted);
  if (o.ok()) path = slashFromDotted(dotted);
  return o;
}

// The paths are taken as given: comp() passes full '/' paths, sheet() only the children's names. A
// null type on either side gives "slot N" as the slot's name.
std::string WebApi::linkJson(uint16_t from, uint8_t fromSlot, uint16_t to, uint8_t toSlot,
                             const host::CatalogType* fromType, const host::CatalogType* toType,
                             const std::string& fromPath, const std::string& toPath) const {
  return "{\"from\":" + std::to_string(from) + ",\"fromPath\":" + jsonString(fromPath) +
         ",\"fromSlot\":" + jsonString(slotName(fromType, fromSlot)) + ",\"to\":" + std::to_string(to) +
         ",\"toPath\":" + jsonString(toPath) + ",\"toSlot\":" + jsonString(slotName(toType, toSlot)) + "}";
}

ApiResponse WebApi::children(host::EngineCalls& calls, const ApiRequest& r) {
  uint16_t id;
  ApiResponse bad;
  if (!paramId(r, id, bad)) return bad;
  std::vector<uint16_t> ids;
  host::Outcome o = ask([&] { return calls.children(id, ids); });
  if (!o.ok()) return engineError(o, "the children");
  struct Child {
    std::string name, type;
    std::vector<uint16_t> children;
    host::Outcome o;
  };
  // Sized before the jobs start and not resized after, so the references the jobs take into it
  // stay valid.
  std::vector<Child> kids(ids.size());
  // Three questions for each child, spread over one index: i / 3 is the child and i % 3 the
  // question. Index 7 asks child 2 for its type.
  forEachInFlight(ids.size() * 3, [&](size_t i) {
    Child& k = kids[i / 3];
    host::Outcome got;
    switch (i % 3) {
      case 0: got = calls.name(ids[i / 3], k.name); break;
      case 1: {
        // Only the type name is shown here, but going through typeOf() also records the type for
        // later live values.
        const host::CatalogType* ignored = typeOf(calls, ids[i / 3], k.type, got);
        (void)ignored;
        break;
      }
      case 2: got = calls.children(ids[i / 3], k.children); break;
    }
    if (!got.ok()) k.o = got;
  });
  std::string list;
  for (size_t i = 0; i < ids.size(); ++i) {
    // One child that could not be read fails the whole answer, so the page does not get a list
    // with gaps.
    if (!kids[i].o.ok()) return engineError(kids[i].o, "a child of component " + std::to_string(id));
    if (!list.empty()) list += ",";
    // Only the number of grandchildren is sent; the page uses it to decide whether a row gets an
    // opening arrow.
    list += "{\"id\":" + std::to_string(ids[i]) + ",\"name\":" + jsonString(kids[i].name) +
            ",\"type\":" + jsonString(kids[i].type) + ",\"children\":" + std::to_string(kids[i].children.size()) + "}";
  }
  return ok("{\"id\":" + std::to_string(id) + ",\"children\":[" + list + "]}");
}

ApiResponse WebApi::comp(host::EngineCalls& calls, const ApiRequest& r) {
  uint16_t id;
  ApiResponse bad;
  if (!paramId(r, id, bad)) return bad;
  std::string name, typeName, path;
  host::Outcome o;
  const host::CatalogType* type = typeOf(calls, id, typeName, o);
  if (!o.ok()) return engineError(o, "the type");
  if (!(o = ask([&] { return calls.name(id, name); })).ok()) return engineError(o, "the name");
  if (!(o = slashPath(calls, id, path)).ok()) return engineError(o, "the path");
  std::vector<host::LinkEnd> in, out;
  o = ask([&] { return calls.links(id, in, out); });
  const bool haveLinks = o.ok();
  // INVALID_ACTION is taken as an engine that cannot list links: the answer goes on with
  // "links":null, which the page reports in words. Other errors end the request.
  if (!haveLinks && o.error != core::MsgErr::INVALID_ACTION) return engineError(o, "the links");

  // The far ends' paths and types.
  std::set<uint16_t> far;
  // The set drops repeats, so a component joined by five links is asked about once, and its order
  // is what farAt() searches by.
  for (const auto* list : {&in, &out}) {
    for (const host::LinkEnd& e : *list) far.insert(e.other);
  }
  std::vector<uint16_t> farIds(far.begin(), far.end());
  std::vector<std::string> farPaths(farIds.size()), farTypeNames(farIds.size());
  std::vector<const host::CatalogType*> farTypes(farIds.size());
  std::vector<host::Outcome> farOutcomes(farIds.size() * 2);
  // Two questions for each far component: even indexes ask the path, odd ones the type. Index 5 is
  // the type of far component 2.
  forEachInFlight(farIds.size() * 2, [&](size_t i) {
    const size_t k = i / 2;
    if (i % 2 == 0) {
      farOutcomes[i] = slashPath(calls, farIds[k], farPaths[k]);
    } else {
      farTypes[k] = typeOf(calls, farIds[k], farTypeNames[k], farOutcomes[i]);
    }
  });
  for (const host::Outcome& f : farOutcomes) {
    if (!f.ok()) return engineError(f, "a linked component");
  }
  // The search needs farIds sorted, as the set left it. Each link's far end was put into the set,
  // so the id is always found and the result is a valid index.
  auto farAt = [&](uint16_t other) { return std::lower_bound(farIds.begin(), farIds.end(), other) - farIds.begin(); };

  std::string slots;
  if (type != nullptr) {
    for (const host::CatalogSlot& s : type->slots) {
      if (!slots.empty()) slots += ",";
      std::string facets;
      // The facet's value is joined in unquoted, as is the unit below, so both have to be JSON
      // text already; only the key is quoted here.
      for (const auto& [k, v] : s.facets) facets += (facets.empty() ? "" : ",") + jsonString(k) + ":" + v;
      const std::string unit = s.facet("unit");
      // The names of an enumeration for a drop-down: its own list, or the
      // text slot that holds it (the page reads that slot's value).
      std::string names;
      vynctl::EnumRange range;
      // At most one of "enum" and "enumFrom" is sent, the slot's own list first. An entry is a
      // pair such as ["heat",1].
      if (vynctl::slotEnumRange(s, nullptr, range)) {
        for (const vynctl::EnumEntry& e : range) {
          names += (names.empty() ? "" : ",") + std::string("[") + jsonString(e.name) + "," + std::to_string(e.value) + "]";
        }
        names = ",\"enum\":[" + names + "]";
      } else if (!vynctl::enumRangeSlot(s).empty()) {
        names = ",\"enumFrom\":" + jsonString(vynctl::enumRangeSlot(s));
      }
      slots += "{\"id\":" + std::to_string(s.id) + ",\"name\":" + jsonString(s.name) + ",\"type\":" +
               jsonString(s.slotType) + ",\"typeId\":" + std::to_string(s.typeId) +
               ",\"config\":" + (s.hasFacet("config") ? "true" : "false") +
               ",\"action\":" + (s.isAction ? "true" : "false") +
               ",\"readonly\":" + (vynctl::isReadOnlySlot(s) ? "true" : "false") + names +
               ",\"unit\":" + (unit.empty() ? "null" : unit) + ",\"facets\":{" + facets + "}}";
    }
  }
  std::string linksIn, linksOut;
  for (const host::LinkEnd& e : in) {
    const auto k = farAt(e.other);
    linksIn += (linksIn.empty() ? "" : ",") +
               linkJson(e.other, e.fromSlot, id, e.toSlot, farTypes[k], type, farPaths[k], path);
  }
  for (const host::LinkEnd& e : out) {
    const auto k = farAt(e.other);
    linksOut += (linksOut.empty() ? "" : ",") +
                linkJson(id, e.fromSlot, e.other, e.toSlot, type, farTypes[k], path, farPaths[k]);
  }
  // For a type the catalog does not describe, "known" is false and "slots" is empty, while name,
  // path and links are still given.
  return ok("{\"id\":" + std::to_string(id) + ",\"name\":" + jsonString(name) + ",\"path\":" + jsonString(path) +
            ",\"type\":" + jsonString(typeName) + ",\"known\":" + (type != nullptr ? "true" : "false") +
            ",\"slots\":[" + slots + "],\"links\":" +
            (haveLinks ? "{\"in\":[" + linksIn + "],\"out\":[" + linksOut + "]}" : std::string("null")) + "}");
}

ApiResponse WebApi::sheet(host::EngineCalls& calls, const ApiRequest& r) {
  uint16_t id;
  ApiResponse bad;
  if (!paramId(r, id, bad)) return bad;
  std::vector<uint16_t> ids;
  host::Outcome o = ask([&] { return calls.children(id, ids); });
  if (!o.ok()) return engineError(o, "the children");
  struct Node {
    std::string name, typeName;
    const host::CatalogType* type = nullptr;
    std::vector<host::LinkEnd> in, out;
    host::Outcome o;
  };
  std::vector<Node> nodes(ids.size());
  // Indexed as in children(): i / 3 is the node and i % 3 the question, here name, type or links.
  forEachInFlight(ids.size() * 3, [&](size_t i) {
    Node& n = nodes[i / 3];
    host::Outcome got;
    switch (i % 3) {
      case 0: got = calls.name(ids[i / 3], n.name); break;
      case 1: n.type = typeOf(calls, ids[i / 3], n.typeName, got); break;
      case 2: got = calls.links(ids[i / 3], n.in, n.out); break;
    }
    if (!got.ok()) n.o = got;
  });
  // Turns a component id into its index in `nodes`, to find the other end of a link and to see
  // whether it is in this folder at all.
  std::map<uint16_t, size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) at[ids[i]] = i;
  std::string list, links;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!nodes[i].o.ok()) return engineError(nodes[i].o, "a child of component " + std::to_string(id));
    list += (list.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(ids[i]) +
            ",\"name\":" + jsonString(nodes[i].name) + ",\"type\":" + jsonString(nodes[i].typeName) + "}";
    // Only incoming links are walked, because a link between two children also stands among its
    // source's outgoing ones and would be drawn twice.
    for (const host::LinkEnd& e : nodes[i].in) {
      const auto from = at.find(e.other);
      // The source lies outside this folder, so the sheet has no block to draw the line from.
      if (from == at.end()) continue;
      links += (links.empty() ? "" : ",") + linkJson(e.other, e.fromSlot, ids[i], e.toSlot, nodes[from->second].type,
                                                      nodes[i].type, nodes[from->second].name, nodes[i].name);
    }
  }
  return ok("{\"id\":" + std::to_string(id) + ",\"nodes\":[" + list + "],\"links\":[" + links + "]}");
}

ApiResponse WebApi::resolve(host::EngineCalls& calls, const ApiRequest& r) {
  const auto p = r.params.find("path");
  if (p == r.params.end() || p->second.empty()) return error(400, "path must name a component, such as Plant/k");
  std::string path = p->second;
  // The App is answered as id 0 without asking the engine.
  if (path == "." || path == "/") return ok("{\"id\":0}");
  // One leading slash is allowed: "/Plant/k" becomes "Plant/k" here and "Plant.k" below, the form
  // the engine is asked with.
  if (path[0] == '/') path.erase(0, 1);
  // The engine's path names are '.'-separated; '.' cannot stand in a name.
  if (path.find('.') != std::string::npos || path.size() > 255) return error(400, "not a component path");
  std::string dotted = path;
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  uint16_t id;
  const host::Outcome o = ask([&] { return calls.componentId(dotted, id); });
  if (!o.ok()) return engineError(o, "the path");
  return ok("{\"id\":" + std::to_string(id) + "}");
}

ApiResponse WebApi::read(host::EngineCalls& calls, const ApiRequest& r) {
  uint16_t id;
  ApiResponse bad;
  if (!paramId(r, id, bad)) return bad;
  std::string typeName;
  host::Outcome o;
  // The type is needed before the values are written, since it tells which slots hold text.
  const host::CatalogType* type = typeOf(calls, id, typeName, o);
  if (!o.ok()) return engineError(o, "the type");
  std::vector<host::PropValue> values;
  o = ask([&] { return calls.read(id, {}, values); });
  if (!o.ok()) return engineError(o, "READ");
  std::string list;
  for (const host::PropValue& v : values) list += (list.empty() ? "" : ",") + valueJson(type, v);
  return ok("{\"id\":" + std::to_string(id) + ",\"values\":[" + list + "]}");
}

ApiResponse WebApi::write(host::EngineCalls& calls, const ApiRequest& r, bool invoke) {
  rapidjson::Document d;
  d.Parse(r.body.c_str(), r.body.size());
  if (d.HasParseError() || !d.IsObject()) return error(400, "the body must be a JSON object");
  // A status of -1 stands for "none given" and is passed on so to parseSlotValue().
  int id, slot, status = -1;
  if (!jsonInt(d, "id", 0, 0xFFFE, id)) return error(400, "id must be a component id, 0..65534");
  if (!jsonInt(d, "slot", 0, 254, slot)) return error(400, "slot must be a slot id, 0..254");
  // Leaving the status out is allowed, but one that is given must be valid, so presence is tested
  // before jsonInt().
  if (d.HasMember("status") && !jsonInt(d, "status", 0, 255, status)) return error(400, "status must be 0..255");
  std::string text;
  const auto v = d.FindMember("value");
  if (v != d.MemberEnd()) {
    // Numbers and booleans come as text too, such as "21.5", because the slot's type decides below
    // how the text is read. A bare JSON number is refused.
    if (!v->value.IsString()) return error(400, "value must be a string (the value as text)");
    // The length is passed so that a zero byte inside the string does not cut it short.
    text.assign(v->value.GetString(), v->value.GetStringLength());
  } else if (!invoke) {
    return error(400, "a write needs a value");
  }
  std::string typeName;
  host::Outcome o;
  const host::CatalogType* type = typeOf(calls, static_cast<uint16_t>(id), typeName, o);
  if (!o.ok()) return engineError(o, "the type");
  // Reading works without a catalog type, writing does not: the type tells how to parse the text
  // and whether the slot may be written.
  if (type == nullptr) return error(400, "the engine's catalog does not describe " + typeName);
  const host::CatalogSlot* s = type->slot(static_cast<uint8_t>(slot));
  if (s == nullptr) return error(404, "no such slot");
  // Keeps the two routes apart: an action can only be invoked, and any other slot can only be
  // written.
  if (s->isAction != invoke) return error(400, invoke ? s->name + " is not an action" : s->name + " is an action");
  if (!invoke && vynctl::isReadOnlySlot(*s)) {
    return error(400, s->name + " is " + vynctl::readOnlyWhy(*s) + ": the component sets it itself or the catalog keeps it "
                                                                 "from writes");
  }
  host::Value value;
  // An action with type id 0 takes no argument, so `value` stays as constructed and any text sent
  // along is refused.
  if (invoke && s->typeId == 0) {
    if (!text.empty()) return error(400, s->name + " takes no argument");
  } else {
    std::string why;
    vynctl::EnumRange range;
    // Names of an enumeration are looked up for writes only; for an invoke the parser gets no
    // range.
    const bool named = !invoke && vynctl::slotEnumRange(*s, nullptr, range);
    if (!vynctl::parseSlotValue(text, *s, named ? &range : nullptr, status, value, why)) return error(400, why);
  }
  // The casts lose nothing, since jsonInt() has already held id to 0..65534 and slot to 0..254.
  o = ask([&] {
    return invoke ? calls.invoke(static_cast<uint16_t>(id), static_cast<uint8_t>(slot), value)
                  : calls.write(static_cast<uint16_t>(id), static_cast<uint8_t>(slot), value);
  });
  if (!o.ok()) return engineError(o, invoke ? "INVOKE" : "WRITE");
  return ok("{\"ok\":true}");
}

ApiResponse WebApi::watch(host::EngineCalls* calls, const ApiRequest& r) {
  rapidjson::Document d;
  d.Parse(r.body.c_str(), r.body.size());
  if (d.HasParseError() || !d.IsObject()) return error(400, "the body must be a JSON object");
  const auto st = d.FindMember("stream");
  const auto sl = d.FindMember("slots");
  if (st == d.MemberEnd() || !st->value.IsString() || st->value.GetStringLength() > 64) {
    return error(400, "stream must be a stream id");
  }
  if (sl == d.MemberEnd() || !sl->value.IsArray()) return error(400, "slots must be a list of [id, slot]");
  // Counted before the list is walked, so repeated pairs count towards the limit although the set
  // drops them afterwards.
  if (sl->value.Size() > LiveHub::MAX_WATCHED) return error(413, "at most 2000 slots per page");
  std::set<SlotKey> keys;
  for (const rapidjson::Value& e : sl->value.GetArray()) {
    // The order of the tests matters: elements may be indexed only once the entry is known to be
    // an array of two, and GetInt() may be called only after IsInt().
    if (!e.IsArray() || e.Size() != 2 || !e[0].IsInt() || !e[1].IsInt() || e[0].GetInt() < 0 ||
        e[0].GetInt() > 0xFFFE || e[1].GetInt() < 0 || e[1].GetInt() > 254) {
      return error(400, "slots must be a list of [id 0..65534, slot 0..254]");
    }
    // The code below takes the component from the bits above the lowest eight and the slot from
    // those eight. Component 12, slot 3 is 12 * 256 + 3 = 3075; 3075 >> 8 is 12 and 3075 & 0xFF is
    // 3.
    keys.insert(slotKey(static_cast<uint16_t>(e[0].GetInt()), static_cast<uint8_t>(e[1].GetInt())));
  }
  const std::string stream(st->value.GetString(), st->value.GetStringLength());
  if (calls != nullptr) {
    // Every component must exist and every slot be one of its type's: a
    // mistaken id is the caller's, not the engine's. Types seen before
    // are asked again, since the application may have changed.
    std::set<uint16_t> comps;
    // Reduces the keys to their components, so that thirty slots of one component cost one
    // question.
    for (SlotKey k : keys) comps.insert(static_cast<uint16_t>(k >> 8));
    const std::vector<uint16_t> compIds(comps.begin(), comps.end());
    std::vector<const host::CatalogType*> compTypes(compIds.size());
    std::vector<host::Outcome> outcomes(compIds.size());
    forEachInFlight(compIds.size(), [&](size_t i) {
      std::string ignored;
      compTypes[i] = typeOf(*calls, compIds[i], ignored, outcomes[i]);
    });
    std::map<uint16_t, const host::CatalogType*> types;
    for (size_t i = 0; i < compIds.size(); ++i) {
      if (!outcomes[i].ok()) return engineError(outcomes[i], "component " + std::to_string(compIds[i]));
      types[compIds[i]] = compTypes[i];
    }
    for (SlotKey k : keys) {
      const host::CatalogType* t = types[static_cast<uint16_t>(k >> 8)];
      // A component whose type the catalog does not describe is let through, since there is no
      // slot list to check it against.
      if (t != nullptr && t->slot(static_cast<uint8_t>(k)) == nullptr) {
        return error(404, "no such slot: " + std::to_string(k & 0xFF) + " of component " + std::to_string(k >> 8));
      }
    }
  }
  host::Outcome refused;
  uint16_t comp = 0;
  // Two kinds of failure come back: false means the stream id is unknown, while true with
  // `refused` not ok means that the engine turned down the component named in `comp`.
  if (!hub_.setWatched(stream, keys, refused, comp)) return error(404, "no such stream");
  if (!refused.ok()) return engineError(refused, "subscribing component " + std::to_string(comp));
  return ok("{\"ok\":true,\"subscribed\":" + std::to_string(hub_.subscribed()) + "}");
}

}  // namespace vynweb
