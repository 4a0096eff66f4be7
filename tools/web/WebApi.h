// vynweb's JSON API over the engine, apart from the HTTP server so that
// tests can call the handlers directly.
//
//   GET  /api/info                         {"tokenRequired":true, "catalog":bool}
//   GET  /api/children?id=N                the children of component N:
//        {"id":N,"children":[{"id","name","type","children":count}]}
//   GET  /api/comp?id=N                    {"id","name","path","type","slots":[{"id","name",
//        "type","typeId","config","action","readonly","unit","facets":{...}}],
//        "links":{"in":[link],"out":[link]}}, link: {"from","fromPath","fromSlot","to",
//        "toPath","toSlot"} (ids, '/' paths, slot names)
//   GET  /api/sheet?id=N                   the wiring of folder N: {"nodes":[{"id","name","type"}],
//        "links":[link]} (links between its children)
//   GET  /api/resolve?path=a/b             {"id":N}
//   GET  /api/read?id=N                    {"id":N,"values":[value]}, value: {"s":slot,
//        "v":JSON value,"st":status or absent,"bits":[names]}
//   POST /api/write   {"id":N,"slot":S,"value":"text"[,"status":B]}   token
//   POST /api/invoke  {"id":N,"slot":S[,"value":"text"]}              token
//   POST /api/watch   {"stream":"K","slots":[[N,S],...]}  replaces what stream K shows
//
// The token travels in the header "X-Vyn-Token" and is compared in
// constant time. Every parameter is checked: ids are decimal 0..65534,
// slot ids 0..254 and in the component's type, values parse as the slot's
// value type; a body is at most MAX_BODY bytes of JSON. Failures answer
// {"error":"..."} with 400 (bad request), 403 (token), 404 (no such
// component or slot), 413 (too large), 502 (the engine refused or did not
// answer; the engine's error name is in the text), 503 (the engine is
// offline: vynweb is reconnecting).
//
// Thread safety: handle() may be called from several threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>

#include "Catalog.h"
#include "EngineLink.h"
#include "HostProtocol.h"
#include "InFlight.h"
#include "LiveHub.h"

namespace vynweb {

struct ApiRequest {
  std::string method;                        // "GET", "POST"
  std::string path;                          // "/api/comp"
  std::map<std::string, std::string> params; // query parameters
  std::string body;
  std::string token;                         // the X-Vyn-Token header, "" when absent
};

struct ApiResponse {
  int status = 200;
  std::string body;  // JSON
};

// True when a and b are equal, in a time that depends on their lengths
// only.
bool constantTimeEqual(const std::string& a, const std::string& b);

class WebApi final {
 public:
  static constexpr size_t MAX_BODY = 64 * 1024;

  // `catalog` may be null (names are then slot ids). REQUIRES: link,
  // catalog and hub outlive the API.
  WebApi(EngineLink& link, const host::Catalog* catalog, LiveHub& hub, std::string token)
      : link_(link), catalog_(catalog), hub_(hub), token_(std::move(token)) {}

  ApiResponse handle(const ApiRequest& r);

  // One reported value as the page gets it: {"c":comp,"s":slot,"v":...,"st":...}.
  std::string eventJson(const host::PropValue& v);

 private:
  ApiResponse children(host::EngineCalls& calls, const ApiRequest& r);
  ApiResponse comp(host::EngineCalls& calls, const ApiRequest& r);
  ApiResponse sheet(host::EngineCalls& calls, const ApiRequest& r);
  ApiResponse resolve(host::EngineCalls& calls, const ApiRequest& r);
  ApiResponse read(host::EngineCalls& calls, const ApiRequest& r);
  ApiResponse write(host::EngineCalls& calls, const ApiRequest& r, bool invoke);
  // `calls` is null while the engine is offline.
  ApiResponse watch(host::EngineCalls* calls, const ApiRequest& r);

  // The catalog type of a component (asked once, then kept by id; a
  // component of a changed type is asked again when its name is read).
  const host::CatalogType* typeOf(host::EngineCalls& calls, uint16_t comp, std::string& typeName, host::Outcome& o);
  std::string valueJson(const host::CatalogType* type, const host::PropValue& v) const;
  std::string linkJson(uint16_t from, uint8_t fromSlot, uint16_t to, uint8_t toSlot, const host::CatalogType* fromType,
                       const host::CatalogType* toType, const std::string& fromPath, const std::string& toPath) const;
  // The '/' path of a component ("." for the App).
  host::Outcome slashPath(host::EngineCalls& calls, uint16_t comp, std::string& path);

  // Every exchange with the engine holds one of IN_FLIGHT places for as
  // long as it waits for its answer, whatever number of HTTP requests run
  // side by side: the API's calls share one client, and more in flight
  // than the engine's reply queue holds would lose replies (and end as
  // time-outs). Four, fewer than the host library's width: the engine
  // answers no faster with more, and a folder's questions took a fifth
  // longer with eight (bench_vynweb_folder). A thread that holds a place
  // takes no second one.
  static constexpr int IN_FLIGHT = std::min(4, host::REQUESTS_IN_FLIGHT);
  class Place final {
   public:
    explicit Place(std::counting_semaphore<host::REQUESTS_IN_FLIGHT>& places);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    std::counting_semaphore<host::REQUESTS_IN_FLIGHT>& places_;
  };
  // Runs job(i) for every i in [0, n) with up to IN_FLIGHT jobs at once,
  // each holding a place.
  template <class F>
  void forEachInFlight(size_t n, F job);
  // One exchange, f(), holding a place.
  template <class F>
  host::Outcome ask(F f) {
    Place held(places_);
    return f();
  }

  std::counting_semaphore<host::REQUESTS_IN_FLIGHT> places_{IN_FLIGHT};
  EngineLink& link_;
  const host::Catalog* catalog_;
  LiveHub& hub_;
  std::string token_;
  std::mutex mu_;
  std::map<uint16_t, std::pair<std::string, const host::CatalogType*>> types_;
};

}  // namespace vynweb
