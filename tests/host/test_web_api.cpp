// vynweb's API handlers against the engine's own dispatcher (a thread plays
// the engine on a fake device, as for vynctl's commands): the tree, a
// component's slots and links, reads, writes and invokes with and without
// the token, every refused parameter, oversized requests, and live values
// reaching a stream that shows the slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CatalogSource.h"
#include "EngineLink.h"
#include "EngineServer.h"
#include "FakeDevice.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "LiveHub.h"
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
#include "core/PlatformService.h"
#include "core/Sys.h"

namespace {

using hosttest::Bytes;
using hosttest::EngineServer;
using hosttest::FakeDevice;

// The token WebApi is built with. It has 32 characters, and the refusal cases derive a wrong token
// of the same length and a 16-character prefix from it.
constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef";

// The fixture runs both sides in one process: the test thread calls WebApi, whose requests go
// through the link to an engine thread working on the same App object. Components are therefore
// added only before the engine starts or after it is stopped, and a running test changes slots
// through the API.
class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Link::initFunctions();
    core::FileStore::resetForTests();
    ASSERT_TRUE(core::initFileStores(core::catalogFile()));
    ASSERT_TRUE(app.initApp(16));
    // Tests leave other values here (70 and 90), while the reads and events they expect start from
    // 50, so the period is set again before each test.
    app.setInt(core::App::SLOT_SCAN_PERIOD, 50);  // the App is one object for every test
    // Ids are handed out in the order of the adds: App 0, Service 1, CommService 2,
    // PlatformService 3, Plant 4, a 5, b 6. The tests spell these numbers in their JSON, so a
    // component added in between would shift the ids after it.
    core::Component& service = app.add(app, "Service", core::Folder::TYPE);
    ASSERT_FALSE(app.add(service, "CommService", core::CommService::TYPE).isNull());
    platform = &app.add(service, "PlatformService", core::PlatformService::TYPE);  // id 3
    ASSERT_FALSE(platform->isNull());
    platform->setBufText(core::PlatformService::SLOT_PLATFORM_ID, "test-box");
    plant = &app.add(app, "Plant", core::Folder::TYPE);  // id 4
    a = &app.add(*plant, "a", core::Folder::TYPE);       // id 5
    b = &app.add(*plant, "b", core::Folder::TYPE);       // id 6
    // Slot 0 is "meta". This one link from a to b is what the component reply for b and the sheet
    // reply for Plant must show.
    ASSERT_NE(app.addLink(*a, a->type().slot(0), *b, b->type().slot(0)), nullptr);
    link = std::make_unique<vynweb::EngineLink>(
        host::HostClient::attach(device.takeReadFd(), device.takeWriteFd(), host::HostClient::Options{}),
        vynweb::EngineLink::Opener{}, 5000, linkLog);
    session = link->session();
    core::cov.install();  // changes reach the table, as once the communication service runs
    // Must come before the catalog is fetched below: that call goes over the link and needs the
    // engine thread to answer it.
    engine.start();
    source = std::make_unique<host::CatalogSource>(*session->calls, "", "fake", 5000);
    host::Outcome o;
    std::string error;
    catalog = source->get(o, error);
    ASSERT_NE(catalog, nullptr) << error;
    hub = std::make_unique<vynweb::LiveHub>(*link);
    api = std::make_unique<vynweb::WebApi>(*link, catalog, *hub, TOKEN);
    // The formatter is a plain function with a context pointer, so it can only be set once the
    // WebApi exists, and the hub then holds a raw pointer to it. That is why TearDown drops the
    // hub before the WebApi.
    hub->setFormatter([](void* ctx, const host::PropValue& v) { return static_cast<vynweb::WebApi*>(ctx)->eventJson(v); },
                      api.get());
  }
  // Undoes SetUp in an order that matters: the hub goes before the WebApi its formatter points to,
  // the catalog's users before its source, and the source before the session whose calls it was
  // given. The App is cleaned up only after the engine thread has stopped. gtest also runs this
  // when an ASSERT in SetUp failed; resetting a pointer that is still null does nothing.
  void TearDown() override {
    hub.reset();
    // The test with two thousand children has already stopped this engine, so stop() must bear a
    // second call.
    engine.stop();
    api.reset();
    source.reset();
    session.reset();
    link.reset();
    core::cov.uninstall();
    core::cov.freeAll();
    app.cleanupApp();
    core::FileStore::resetForTests();
  }

  // Hands the request straight to the handler with its parameters already split, so no HTTP
  // parsing takes part. No token is set: the reads in these tests work without one.
  vynweb::ApiResponse get(const std::string& path, std::map<std::string, std::string> params) {
    vynweb::ApiRequest r;
    r.method = "GET";
    r.path = path;
    r.params = std::move(params);
    return api->handle(r);
  }
  // Sends the right token unless a test passes another, so only the tests about access need to
  // mention it.
  vynweb::ApiResponse post(const std::string& path, const std::string& body, const std::string& token = TOKEN) {
    vynweb::ApiRequest r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    r.token = token;
    return api->handle(r);
  }
  // The JSON value text of one slot of the App, as /api/read gives it.
  std::string readApp(int slot) {
    // Cuts the value out of the reply by text search. For slot 5 the key is {"s":5,"v": and in
    // {"s":5,"v":50} the text up to the next comma or brace is 50. The comma after the slot number
    // keeps 5 from matching 50. A slot that is not in the reply gives an empty string; a text
    // value would keep its quotes and be cut at a comma inside it, so this suits numbers.
    const vynweb::ApiResponse r = get("/api/read", {{"id", "0"}});
    const std::string key = "{\"s\":" + std::to_string(slot) + ",\"v\":";
    const size_t at = r.body.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return r.body.substr(from, r.body.find_first_of(",}", from) - from);
  }

  core::App& app = core::Sys::app;
  core::Component* platform = nullptr;
  core::Component* plant = nullptr;
  core::Component* a = nullptr;
  core::Component* b = nullptr;
  FakeDevice device;
  // Declared after the device it works on, so it is also destroyed before it.
  EngineServer engine{device};
  std::ostringstream linkLog;
  std::unique_ptr<vynweb::EngineLink> link;
  std::shared_ptr<vynweb::EngineLink::Session> session;
  std::unique_ptr<host::CatalogSource> source;
  const host::Catalog* catalog = nullptr;
  std::unique_ptr<vynweb::LiveHub> hub;
  std::unique_ptr<vynweb::WebApi> api;
};

TEST_F(WebApiTest, TreeSlotsAndLinksComeWithNamesFromTheCatalog) {
  // The whole body is compared, which fixes the order of the fields and of the children as well as
  // their values. The last field is each child's own number of children.
  vynweb::ApiResponse r = get("/api/children", {{"id", "4"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"id\":4,\"children\":[{\"id\":5,\"name\":\"a\",\"type\":\"core.sys::Folder\",\"children\":0},"
                    "{\"id\":6,\"name\":\"b\",\"type\":\"core.sys::Folder\",\"children\":0}]}");

  r = get("/api/comp", {{"id", "6"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"path\":\"Plant/b\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("{\"id\":0,\"name\":\"meta\",\"type\":\"int\",\"typeId\":4,\"config\":true"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"links\":{\"in\":[{\"from\":5,\"fromPath\":\"Plant/a\",\"fromSlot\":\"meta\",\"to\":6,"
                        "\"toPath\":\"Plant/b\",\"toSlot\":\"meta\"}],\"out\":[]}"),
            std::string::npos)
      << r.body;

  r = get("/api/comp", {{"id", "0"}});
  EXPECT_NE(r.body.find("\"name\":\"scanPeriod\",\"type\":\"int\",\"typeId\":4,\"config\":true,\"action\":false,"
                        "\"readonly\":false,\"unit\":\"millisecond\""),
            std::string::npos)
      << r.body;

  // In a folder's sheet the link ends are named relative to that folder: "a" here, where the
  // component reply above has "Plant/a".
  r = get("/api/sheet", {{"id", "4"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"links\":[{\"from\":5,\"fromPath\":\"a\",\"fromSlot\":\"meta\",\"to\":6"), std::string::npos)
      << r.body;

  r = get("/api/resolve", {{"path", "Service/PlatformService"}});
  EXPECT_EQ(r.body, "{\"id\":3}");
  // Slot 2 of PlatformService holds the text set in SetUp; a text slot comes back as a quoted JSON
  // string.
  r = get("/api/read", {{"id", "3"}});
  EXPECT_NE(r.body.find("{\"s\":2,\"v\":\"test-box\"}"), std::string::npos) << r.body;
}

// Inputs as the catalog allows them: no input for read-only and output
// slots, names for enumerations, and writes the page may not make refused.
TEST_F(WebApiTest, ReadOnlySlotsHaveNoInputAndEnumerationsTheirNames) {
  vynweb::ApiResponse r = get("/api/comp", {{"id", "0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"frameworkVersion\",\"type\":\"string\",\"typeId\":12,\"config\":false,"
                        "\"action\":false,\"readonly\":true"),
            std::string::npos)
      << r.body;
  // An output is marked read-only for the page just like frameworkVersion, but the writes below
  // are refused with different reasons for the two.
  EXPECT_NE(r.body.find("\"name\":\"overruns\",\"type\":\"long\",\"typeId\":5,\"config\":false,\"action\":false,"
                        "\"readonly\":true"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"name\":\"logLevel\",\"type\":\"byte\",\"typeId\":2,\"config\":true,\"action\":false,"
                        "\"readonly\":false,\"enum\":[[\"none\",0],[\"error\",1],[\"warning\",2],[\"message\",3],"
                        "[\"trace\",4]]"),
            std::string::npos)
      << r.body;

  r = post("/api/write", "{\"id\":0,\"slot\":4,\"value\":\"hacked\"}");  // frameworkVersion
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("frameworkVersion is read-only"), std::string::npos) << r.body;
  r = post("/api/write", "{\"id\":0,\"slot\":7,\"value\":\"5\"}");  // overruns
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("overruns is an output"), std::string::npos) << r.body;
  // An enumerated slot takes the name as its value and stores the number: "message" becomes 3,
  // which is what the read returns.
  r = post("/api/write", "{\"id\":0,\"slot\":9,\"value\":\"message\"}");  // logLevel by name
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readApp(9), "3");
  // An unknown name is refused, and the reply lists the allowed ones with their numbers.
  r = post("/api/write", "{\"id\":0,\"slot\":9,\"value\":\"loud\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("none (0), error (1), warning (2)"), std::string::npos) << r.body;
}

TEST_F(WebApiTest, BadPathsAndParametersAreRefused) {
  struct Case {
    const char* path;
    std::map<std::string, std::string> params;
    int status;
  };
  // The statuses separate malformed input from things that do not exist. An id must be plain
  // digits, so "1e3", "-1" and " 4" give 400, and so does 65535, though it fits 16 bits; 999 is a
  // good id with no component and gives 404. Likewise "Plant/nope" is a well-formed path that
  // leads nowhere, while "Plant.a" is refused as a path.
  const Case cases[] = {
      {"/api/comp", {}, 400},
      {"/api/comp", {{"id", ""}}, 400},
      {"/api/comp", {{"id", "abc"}}, 400},
      {"/api/comp", {{"id", "-1"}}, 400},
      {"/api/comp", {{"id", "1e3"}}, 400},
      {"/api/comp", {{"id", "65535"}}, 400},
      {"/api/comp", {{"id", "123456"}}, 400},
      {"/api/comp", {{"id", "999"}}, 404},
      {"/api/read", {{"id", "999"}}, 404},
      {"/api/children", {{"id", " 4"}}, 400},
      {"/api/resolve", {{"path", "Plant/nope"}}, 404},
      {"/api/resolve", {{"path", "Plant.a"}}, 400},
      {"/api/resolve", {}, 400},
      {"/api/nope", {}, 404},
      {"/api/comp", {{"id", std::string(2000, '1')}}, 400},
  };
  for (const Case& k : cases) {
    const vynweb::ApiResponse r = get(k.path, k.params);
    EXPECT_EQ(r.status, k.status) << k.path << " " << r.body;
    // With a start position of 0, rfind can match only at the beginning, so this checks that the
    // body starts with the error field.
    EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << r.body;
  }
  // The path is a valid one, so the 405 comes from the method alone.
  vynweb::ApiRequest del;
  del.method = "DELETE";
  del.path = "/api/comp";
  EXPECT_EQ(api->handle(del).status, 405);
}

TEST_F(WebApiTest, WritesNeedTheTokenAndAValueOfTheSlotsType) {
  ASSERT_EQ(readApp(5), "50");
  struct Case {
    const char* what;
    std::string path, body, token;
    int status;
  };
  const std::string wrong(std::strlen(TOKEN), '0');
  // The write bodies with a missing or wrong token are otherwise good, so their 403 rests on the
  // token. The same invoke body gives 403 without the token and 400 with it, which shows that the
  // token is checked before the slot. Values must be JSON text even for an int slot, so 70 without
  // quotes is refused, and 99999999999 exceeds the 32-bit limit of 2147483647.
  const Case refused[] = {
      {"no token", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"70\"}", "", 403},
      {"a wrong token", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"70\"}", wrong, 403},
      {"the token's prefix", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"70\"}", std::string(TOKEN, 16), 403},
      {"invoke without token", "/api/invoke", "{\"id\":0,\"slot\":5}", "", 403},
      {"not JSON", "/api/write", "{id:0}", TOKEN, 400},
      {"not an object", "/api/write", "[0,5,\"70\"]", TOKEN, 400},
      {"no value", "/api/write", "{\"id\":0,\"slot\":5}", TOKEN, 400},
      {"a number for the text", "/api/write", "{\"id\":0,\"slot\":5,\"value\":70}", TOKEN, 400},
      {"not an int", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"7x\"}", TOKEN, 400},
      {"an int too large", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"99999999999\"}", TOKEN, 400},
      {"status on an int", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"70\",\"status\":2}", TOKEN, 400},
      {"a slot id too large", "/api/write", "{\"id\":0,\"slot\":255,\"value\":\"70\"}", TOKEN, 400},
      {"a slot the type lacks", "/api/write", "{\"id\":4,\"slot\":9,\"value\":\"70\"}", TOKEN, 404},
      {"a read-only slot", "/api/write", "{\"id\":0,\"slot\":4,\"value\":\"x\"}", TOKEN, 400},
      {"a component id as text", "/api/write", "{\"id\":\"0\",\"slot\":5,\"value\":\"70\"}", TOKEN, 400},
      {"no such component", "/api/write", "{\"id\":999,\"slot\":5,\"value\":\"70\"}", TOKEN, 404},
      {"an invoke of a property", "/api/invoke", "{\"id\":0,\"slot\":5}", TOKEN, 400},
      {"an oversized body", "/api/write", "{\"id\":0,\"slot\":5,\"value\":\"" + std::string(70000, '7') + "\"}", TOKEN, 413},
  };
  for (const Case& k : refused) {
    const vynweb::ApiResponse r = post(k.path, k.body, k.token);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
  }
  EXPECT_EQ(readApp(5), "50") << "nothing refused reached the engine";

  // The very body refused above for its token is accepted with the right one.
  vynweb::ApiResponse r = post("/api/write", "{\"id\":0,\"slot\":5,\"value\":\"70\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readApp(5), "70");
}

TEST_F(WebApiTest, AShownSlotStreamsItsValueAndChangesUntilNoLongerShown) {
  const std::string stream = hub->open();
  ASSERT_EQ(stream.size(), 32u) << "128 random bits, in hex";
  // This second stream is never given a slot, so it adds nothing to the subscription counts
  // checked below.
  EXPECT_NE(hub->open(), stream);
  const std::string id = "\"" + stream + "\"";
  struct Case {
    std::string body;
    int status;
  };
  // Malformed requests give 400; a stream, component or slot that does not exist gives 404. In the
  // last case slot 5 is good and slot 200 is not, and the request as a whole is refused.
  const Case bad[] = {
      {"{\"stream\":" + id + "}", 400},
      {"{\"stream\":" + id + ",\"slots\":[[0]]}", 400},
      {"{\"stream\":" + id + ",\"slots\":[[0,255]]}", 400},
      {"{\"stream\":" + id + ",\"slots\":[[65535,1]]}", 400},
      {"{\"stream\":" + id + ",\"slots\":[[\"0\",1]]}", 400},
      {"{\"stream\":1,\"slots\":[[0,5]]}", 400},
      {"{\"stream\":\"" + std::string(32, '0') + "\",\"slots\":[[0,5]]}", 404},
      {"{\"stream\":" + id + ",\"slots\":[[999,5]]}", 404},
      {"{\"stream\":" + id + ",\"slots\":[[0,5],[0,200]]}", 404},
  };
  for (const Case& k : bad) EXPECT_EQ(post("/api/watch", k.body, "").status, k.status) << k.body;

  // Watching needs no token.
  vynweb::ApiResponse r = post("/api/watch", "{\"stream\":" + id + ",\"slots\":[[0,5],[3,2]]}", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(hub->subscribed(), 2u);
  // Events taken but not yet looked for stay for the next wait.
  std::vector<std::string> pending;
  // Looks for an event by its exact text, first among those pending and then in up to 50 rounds of
  // take(). A match is removed together with everything before it: with x, A, B pending, waiting
  // for A leaves only B. Expected events must therefore be asked for in the order they arrive. If
  // the stream is gone it returns false at once.
  auto waitFor = [&](const std::string& event) {
    std::string seen;
    for (int i = 0; i < 50; ++i) {
      for (size_t k = 0; k < pending.size(); ++k) {
        seen += pending[k] + "\n";
        if (pending[k] == event) {
          pending.erase(pending.begin(), pending.begin() + static_cast<long>(k) + 1);
          return true;
        }
      }
      pending.clear();
      vynweb::LiveHub::State state;
      if (!hub->take(stream, 100, pending, state)) return false;
    }
    ADD_FAILURE() << "saw only " << seen;
    return false;
  };
  // Nothing has changed yet: a newly shown slot sends its current value first.
  EXPECT_TRUE(waitFor("{\"c\":0,\"s\":5,\"v\":50}"));
  EXPECT_TRUE(waitFor("{\"c\":3,\"s\":2,\"v\":\"test-box\"}")) << "a text slot is text";
  ASSERT_EQ(post("/api/write", "{\"id\":0,\"slot\":5,\"value\":\"90\"}").status, 200);
  EXPECT_TRUE(waitFor("{\"c\":0,\"s\":5,\"v\":90}"));

  // A second stream showing the same slot gets its value too; the
  // subscription stays until neither shows it.
  const std::string other = hub->open();
  host::Outcome refused;
  uint16_t comp;
  // The count stays at 2 because it counts distinct slots, not streams: slot 5 of the App is now
  // shown by both.
  ASSERT_TRUE(hub->setWatched(other, {vynweb::slotKey(0, 5)}, refused, comp));
  EXPECT_TRUE(refused.ok());
  EXPECT_EQ(hub->subscribed(), 2u);
  // An empty list replaces the earlier one, so this stream shows nothing more. The platform id's
  // subscription ends, while slot 5 of the App stays for the other stream until that is closed.
  ASSERT_EQ(post("/api/watch", "{\"stream\":" + id + ",\"slots\":[]}", "").status, 200);
  EXPECT_EQ(hub->subscribed(), 1u);
  hub->close(other);
  EXPECT_EQ(hub->subscribed(), 0u);
  std::vector<std::string> events;
  vynweb::LiveHub::State state;
  EXPECT_FALSE(hub->take(other, 10, events, state)) << "a closed stream is gone";
}

TEST(WebApiToken, ComparesEveryByte) {
  EXPECT_TRUE(vynweb::constantTimeEqual("abcdef", "abcdef"));
  // The difference is in the last byte, so a comparison that ended early would miss it; the next
  // case is a prefix, which differs only in length.
  EXPECT_FALSE(vynweb::constantTimeEqual("abcdef", "abcdeg"));
  EXPECT_FALSE(vynweb::constantTimeEqual("abcdef", "abcde"));
  EXPECT_FALSE(vynweb::constantTimeEqual("", "a"));
  EXPECT_FALSE(vynweb::constantTimeEqual("abc\0d", std::string("abc\0e", 5)));
}

}  // namespace

namespace {

// More children than one reply of the engine can list: the tree's call
// for them lists every one, in child-list order.
TEST_F(WebApiTest, AFolderOfTwoThousandChildrenIsListedWhole) {
  engine.stop();  // the application is changed on this thread alone
  core::Component& big = app.add(app, "Big", core::Folder::TYPE);
  ASSERT_FALSE(big.isNull());
  std::vector<uint16_t> ids;
  for (int i = 0; i < 2000; ++i) {
    core::Component& k = app.add(big, ("k" + std::to_string(i)).c_str(), core::Folder::TYPE);
    ASSERT_FALSE(k.isNull());
    ids.push_back(k.id);
  }
  // A new engine thread on the same device takes over, so the link and session from SetUp go on
  // being used. Being local, it is gone before TearDown cleans up the App.
  EngineServer again{device};
  again.start();
  const vynweb::ApiResponse r = get("/api/children", {{"id", std::to_string(big.id)}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  size_t at = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string entry = "{\"id\":" + std::to_string(ids[i]) + ",\"name\":\"k" + std::to_string(i) + "\",";
    // Each search starts at the previous match, so a child listed too early is not found and fails
    // the test. The closing quote in the entry keeps k1 from matching k10.
    at = r.body.find(entry, at);
    ASSERT_NE(at, std::string::npos) << "child " << i << " missing or out of order";
  }
}

}  // namespace
