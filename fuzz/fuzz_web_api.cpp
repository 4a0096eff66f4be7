// vynweb's API over the engine's own dispatcher: a thread plays the engine
// on a fake device (as the host tests do), and each input becomes one
// request to WebApi::handle().
//
// Input: byte 0 picks the method, byte 1 the path (the API's paths and a
// few it does not have), byte 2 the token (right, absent, wrong, a prefix
// of the right one); then "key=value" lines up to an empty line are the
// query parameters, and the rest is the body.
//
// Whatever the input: the status is one the API documents (405 only for a
// method other than GET and POST), the body is a JSON object (with an
// "error" text when the status is not 200), and a write or invoke without
// the right token is refused and leaves the engine's values as they were.
//
// An authorised invoke of the App's save writes the application file to
// the working directory (under ctest, the build folder). The working
// directory is not changed here: the fuzzer reads the corpus folders by
// the names it was given.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "CatalogSource.h"
#include "EngineServer.h"
#include "FakeDevice.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "EngineLink.h"
#include "LiveHub.h"
#include "ValueText.h"
#include "WebApi.h"
#include "comm/AppComm.h"
#include "comm/CatalogData.h"
#include "comm/CommService.h"
#include "comm/CommStack.h"
#include "comm/Cov.h"
#include "comm/MsgBuff.h"
#include "comm/QnxIpcStack.h"
#include "core/App.h"
#include "core/FileStore.h"
#include "core/Folder.h"
#include "core/Link.h"
#include "core/Log.h"
#include "core/PlatformService.h"
#include "core/Sys.h"
#include "platform/Env.h"

namespace {

using hosttest::Bytes;
using hosttest::EngineServer;
using hosttest::FakeDevice;

constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef";

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "fuzz_web_api: %s %s\n", what, detail.c_str());
    std::abort();
  }
}

// Log lines go nowhere, whatever log level an authorised write sets.
class QuietEnv final : public platform::EnvWrapper {
 public:
  QuietEnv() : EnvWrapper(&platform::defaultEnv()) {}
  void systemLog(int, const char*) override {}
  bool hasSystemLog() override { return true; }
};
QuietEnv quietEnv;

// One engine for the whole run: App (0), Service (1) with CommService (2)
// and PlatformService (3), Plant (4) with the folders a (5) and b (6),
// a.meta linked to b.meta. Never torn down: the fuzzer exits the process.
struct World {
  FakeDevice device;
  EngineServer engine{device};
  std::ostringstream linkLog;
  std::unique_ptr<vynweb::EngineLink> link;
  std::shared_ptr<vynweb::EngineLink::Session> session;
  host::EngineCalls* calls = nullptr;
  std::unique_ptr<host::CatalogSource> source;
  // The one stream's id; "1" in a request stands for it, so that the
  // fuzzer reaches a stream's own routes.
  std::string stream;
  const host::Catalog* catalog = nullptr;
  std::unique_ptr<vynweb::LiveHub> hub;
  std::unique_ptr<vynweb::WebApi> api;

  World() {
    core::App& app = core::Sys::app;
    platform::setEnv(&quietEnv);
    core::Log::optionalConsole = false;
    core::appLog().setLevel(0);
    core::CommService::commLog().setLevel(0);
    core::Link::initFunctions();
    core::FileStore::resetForTests();
    check(core::initFileStores(core::catalogFile()), "the file stores do not start");
    check(app.initApp(16), "the App does not start");
    app.setInt(core::App::SLOT_SCAN_PERIOD, 50);
    core::Component& service = app.add(app, "Service", core::Folder::TYPE);
    app.add(service, "CommService", core::CommService::TYPE);
    core::Component& platform = app.add(service, "PlatformService", core::PlatformService::TYPE);
    platform.setBufText(core::PlatformService::SLOT_PLATFORM_ID, "fuzz-box");
    core::Component& plant = app.add(app, "Plant", core::Folder::TYPE);
    core::Component& a = app.add(plant, "a", core::Folder::TYPE);
    core::Component& b = app.add(plant, "b", core::Folder::TYPE);
    check(app.addLink(a, a.type().slot(0), b, b.type().slot(0)) != nullptr, "the link is refused");
    link = std::make_unique<vynweb::EngineLink>(
        host::HostClient::attach(device.takeReadFd(), device.takeWriteFd(), host::HostClient::Options{}),
        vynweb::EngineLink::Opener{}, 5000, linkLog);
    session = link->session();
    calls = session->calls.get();
    core::cov.install();
    engine.start();
    source = std::make_unique<host::CatalogSource>(*calls, "", "fake", 5000);
    host::Outcome o;
    std::string error;
    catalog = source->get(o, error);
    check(catalog != nullptr, "no catalog:", error);
    hub = std::make_unique<vynweb::LiveHub>(*link);
    api = std::make_unique<vynweb::WebApi>(*link, catalog, *hub, TOKEN);
    hub->setFormatter(
        [](void* ctx, const host::PropValue& v) { return static_cast<vynweb::WebApi*>(ctx)->eventJson(v); },
        api.get());
    stream = hub->open();
    check(!stream.empty(), "no stream");
  }

  // Every value of the App and of the Plant folders, as text: values that
  // change only when written (the services' values move by themselves).
  std::string snapshot() {
    std::string s;
    for (uint16_t id : {0, 4, 5, 6}) {
      std::vector<host::PropValue> values;
      const host::Outcome o = calls->read(id, {}, values);
      check(o.ok(), "a snapshot read fails");
      for (const host::PropValue& v : values) {
        s += std::to_string(id) + "." + std::to_string(v.slot) + "=" + vynctl::jsonValue(v.value, false) + "/" +
             std::to_string(v.value.status) + "\n";
      }
    }
    return s;
  }
};

const char* const PATHS[] = {"/api/info",  "/api/children", "/api/comp",   "/api/sheet", "/api/resolve",
                             "/api/read",  "/api/write",    "/api/invoke", "/api/watch", "/api/",
                             "/api/write/", "/api/READ",    "/",           ""};
constexpr size_t NPATHS = sizeof(PATHS) / sizeof(PATHS[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size < 3) return 0;
  vynweb::ApiRequest r;
  const uint8_t m = data[0] % 8;
  r.method = m < 3 ? "GET" : m < 7 ? "POST" : "DELETE";
  r.path = PATHS[data[1] % NPATHS];
  const std::string right = TOKEN;
  switch (data[2] % 4) {
    case 0: r.token = right; break;
    case 1: r.token = ""; break;
    case 2: r.token = std::string(right.size() - 1, '0') + "x"; break;
    case 3: r.token = right.substr(0, 1 + data[2] % 31); break;
  }
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t at = 0;
  while (at < rest.size()) {
    const size_t nl = rest.find('\n', at);
    const std::string line = rest.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? rest.size() : nl + 1;
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      r.params[line] = "";
    } else {
      r.params[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  r.body = rest.substr(at);
  for (auto& [key, value] : r.params) {
    if (value == "1") value = world->stream;
  }
  const std::string marker = "\"stream\":\"1\"";
  const size_t mark = r.body.find(marker);
  if (mark != std::string::npos) r.body.replace(mark, marker.size(), "\"stream\":\"" + world->stream + "\"");

  const bool guarded = r.method == "POST" && (r.path == "/api/write" || r.path == "/api/invoke");
  const bool rightToken = r.token == right;
  std::string before;
  if (guarded && !rightToken) before = world->snapshot();

  const vynweb::ApiResponse a = world->api->handle(r);

  const int st = a.status;
  const bool known = st == 200 || st == 400 || st == 403 || st == 404 || st == 413 || st == 502 ||
                     (st == 405 && r.method != "GET" && r.method != "POST");
  check(known, "an undocumented status", std::to_string(st) + " " + a.body);
  rapidjson::Document d;
  d.Parse(a.body.c_str(), a.body.size());
  check(!d.HasParseError(), "a body that is not JSON:", a.body);
  check(d.IsObject(), "a body that is not a JSON object:", a.body);
  if (st != 200) check(d.HasMember("error") && d["error"].IsString(), "an error without its text:", a.body);
  if (guarded && !rightToken) {
    // Refused: 403, or earlier for an oversized or malformed request.
    check(st == 403 || st == 400 || st == 413, "a write or invoke without the token is not refused:",
          std::to_string(st) + " " + a.body);
    check(world->snapshot() == before, "a refused request changed the engine's values", "");
  }
  return 0;
}
