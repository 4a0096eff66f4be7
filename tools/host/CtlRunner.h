// vynctl's internals: the command runner shared by the command files
// (Ctl.cpp: read, write, invoke and the common steps; CtlTree.cpp: tree;
// CtlCatalog.cpp: types, describe;
// CtlEdit.cpp: add, rm, rename, link, unlink; CtlWatch.cpp: watch;
// CtlFile.cpp: pull, push; CtlXelo.cpp: modules, match, discover;
// CtlApply.cpp: apply; CtlExport.cpp: export). Not for use outside vynctl_core.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Catalog.h"
#include "CatalogSource.h"
#include "CtlArgs.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "SlotText.h"

namespace vynctl::detail {

struct XeloDeviceView;
struct ExportNode;

// One JSON object, members in insertion order; values are JSON fragments.
class JsonObject final {
 public:
  JsonObject& raw(const char* key, std::string fragment) {
    members_.emplace_back(key, std::move(fragment));
    return *this;
  }
  JsonObject& str(const char* key, const std::string& s);
  JsonObject& num(const char* key, long long n) { return raw(key, std::to_string(n)); }
  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// What an error reply means for the command at hand.
struct Meaning {
  int code;
  std::string text;
};

// A component as resolved from the command line.
struct Resolved {
  uint16_t id = 0;
  std::string typeName;
  const host::CatalogType* type = nullptr;  // nullptr: not in the engine's catalog
};

// Components resolved by path during one apply run, shared by its lines:
// a path resolved (or added) once is not asked for again. Removing or
// renaming forgets the paths at and below the component. Thread-safe.
class ResolvedPaths final {
 public:
  bool find(const std::string& wirePath, uint16_t& id, std::string& typeName) const;
  void keep(const std::string& wirePath, uint16_t id, const std::string& typeName);
  void forget(const std::string& wirePath);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<uint16_t, std::string>> paths_;
};

class Runner final {
 public:
  // `shared`: a catalog source to use instead of one of its own (apply runs
  // every line with the one of the whole file).
  Runner(const CtlArgs& a, host::HostClient& client, std::ostream& out, std::ostream& err,
         host::CatalogSource* shared = nullptr)
      : args_(a),
        calls_(client, a.timeoutMs),
        ownCatalog_(shared != nullptr ? nullptr
                                      : std::make_unique<host::CatalogSource>(calls_, a.cacheDir, a.device, a.timeoutMs)),
        catalog_(shared != nullptr ? *shared : *ownCatalog_),
        client_(client),
        out_(out),
        err_(err) {}

  int run();
  // The first request of the run waits for waitTurn() and calls passTurn()
  // once sent (see EngineCalls::orderFirstRequest).
  void orderFirstRequest(std::function<void()> waitTurn, std::function<void()> passTurn) {
    calls_.orderFirstRequest(std::move(waitTurn), std::move(passTurn));
  }
  // Resolves components by path through `paths` (and keeps what it learns
  // there). REQUIRES: paths outlives the run.
  void shareResolvedPaths(ResolvedPaths* paths) { resolved_ = paths; }

 private:
  // ---- common steps (Ctl.cpp) ----------------------------------------------
  // Prints the failure and returns `code`.
  int fail(int code, const char* name, const std::string& message, int errorCode = 0);
  // The exit code of a failed exchange `what` (a message type name); an
  // error reply is explained by the matching entry of `meanings`.
  int failed(const host::Outcome& o, const std::string& what, std::initializer_list<Meaning> meanings = {});
  // Resolves a component to its id and type; 0 or an exit code.
  int resolve(const CompRef& ref, Resolved& r);
  // Resolves args_.comp into compId_, typeName_ and type_.
  int resolveComponent();
  // The engine's catalog entry of a qualified type name, nullptr when the
  // catalog lacks it (or the engine serves none). 0 or an exit code.
  int findType(const std::string& typeName, const host::CatalogType*& type);
  // The catalog's slot for `ref` in `type`; nullptr when the type or the
  // slot id is not in the catalog. 0, or the usage exit code for a name
  // that the type does not have.
  int resolveSlot(const host::CatalogType* type, const std::string& typeName, const SlotRef& ref,
                  const host::CatalogSlot*& slot, uint8_t& id);
  int resolveSlot(const SlotRef& ref, const host::CatalogSlot*& slot, uint8_t& id) {
    return resolveSlot(type_, typeName_, ref, slot, id);
  }
  // The slot ids of args_.slots on the resolved component.
  int resolveSlotIds(std::vector<uint8_t>& ids);
  // What an INVALID_PROP_ID answer to a request for `ids` of the resolved
  // component means: the first id its type does not have, when known.
  std::string missingSlot(const std::vector<uint8_t>& ids) const;
  // The '/' path of a component for COMPONENT_REQ and LINK_REQ; "." for
  // the App. 0 or an exit code.
  int slashPath(const CompRef& ref, std::string& path);

  static std::string slotName(const host::CatalogType* type, uint8_t id);
  // Keeps the text values of `values` in `texts` by slot name: the lists of
  // the enumerations that other slots name ("::enumRange").
  static void rememberEnumTexts(const host::CatalogType* type, const std::vector<host::PropValue>& values,
                                std::map<std::string, std::string>& texts);
  // Reads into enumTexts_ the text slots that name the enumerations of the
  // resolved component's slots `ids` (none when `ids` is empty: all slots
  // come with their texts). 0, or an exit code when the engine is lost.
  int loadEnumTexts(const std::vector<uint8_t>& ids);
  // The slot's enumeration (in `storage`), or nullptr.
  static const EnumRange* enumRangeOf(const host::CatalogType* type, const host::CatalogSlot* slot,
                                      const std::map<std::string, std::string>& texts, EnumRange& storage);
  std::string valueJson(const host::CatalogType* type, const host::PropValue& p,
                        const std::map<std::string, std::string>& texts) const;
  std::string valuesJson(const host::CatalogType* type, const std::vector<host::PropValue>& values) const;
  // "name = value" lines, each after `indent`.
  void printValueLines(const host::CatalogType* type, const std::vector<host::PropValue>& values,
                       const std::string& indent);
  void printValues(const std::vector<host::PropValue>& values);

  int read();
  int write();
  int invoke();

  // ---- CtlTree.cpp ------------------------------------------------------------
  int tree();

  // ---- CtlCatalog.cpp ---------------------------------------------------------
  // The engine's catalog; 0, or an exit code when there is none.
  int needCatalog(const host::Catalog*& catalog);
  int types();
  int describe();

  // ---- CtlComplete.cpp --------------------------------------------------------
  int complete();
  // The catalog kept on disk for the device (in `cached`), else the engine's.
  const host::Catalog* completionCatalog(host::Catalog& cached);

  // ---- CtlEdit.cpp ------------------------------------------------------------
  int add();
  // Why the engine answered OPERATION_FAILED to adding args_.name under `parent`.
  std::string whyAddFailed(const std::string& parent);
  int rm();
  int rename();
  int link(bool add);
  // What vynctl can tell before asking for the link between the two
  // resolved ends: a target the component sets itself, slot kinds that do
  // not go together, a target slot that has its link already. 0 or an
  // exit code.
  int checkNewLink(const Resolved (&ends)[2], const host::CatalogSlot* const (&slots)[2],
                   const std::string (&paths)[2], const std::string (&names)[2]);

  // ---- CtlWatch.cpp -----------------------------------------------------------
  int watch();

  // ---- CtlExpr.cpp ------------------------------------------------------------
  int expr();

  // ---- CtlXelo.cpp ------------------------------------------------------------
  int modules();
  int match();
  int discover();
  // The remote I/O devices at or below `root`, their slots read, and the
  // id of the remote I/O service (when `service` is given and one is found).
  int findXeloDevices(uint16_t root, std::vector<XeloDeviceView>& devices, uint16_t* service);
  // The named component as a remote I/O device; 0 or an exit code.
  int xeloDevice(const CompRef& ref, XeloDeviceView& device);
  int printModules(const std::vector<XeloDeviceView>& devices);

  // ---- CtlApply.cpp -----------------------------------------------------------
  int apply();

  // ---- CtlExport.cpp ----------------------------------------------------------
  int exportApp();
  // Prints export's text, or with --json one object holding it.
  void emit(const std::string& text);
  // export --app: the walked tree as an application file.
  int writeAppFile(const std::vector<ExportNode>& nodes, const std::unordered_map<uint16_t, size_t>& seen);

  // ---- CtlFile.cpp ------------------------------------------------------------
  int pull();
  int push();
  // FILE_TRANS_INIT, asked again while an earlier session has not expired.
  host::Outcome openSession(uint8_t direction, int32_t size, host::TransferSession& session);
  // The error reply meanings of a transfer.
  int transferFailed(const host::Outcome& o, const std::string& what, bool upload);
  // Redraws (live) or, when `final`, prints the progress line.
  void progress(const std::string& line, bool final);

  const CtlArgs& args_;
  host::EngineCalls calls_;
  std::unique_ptr<host::CatalogSource> ownCatalog_;
  host::CatalogSource& catalog_;
  bool catalogWarned_ = false;
  host::HostClient& client_;
  std::ostream& out_;
  std::ostream& err_;
  uint16_t compId_ = 0;
  std::string typeName_;
  const host::CatalogType* type_ = nullptr;
  // Texts of the resolved component's slots that hold enumerations.
  std::map<std::string, std::string> enumTexts_;
  size_t progressWidth_ = 0;
  ResolvedPaths* resolved_ = nullptr;
};

}  // namespace vynctl::detail
