// vynbacnet's run: the UDP sockets, the engine connection and the Device
// between them.
//
// Threads: run() (the caller's thread) receives datagrams and answers them;
// an engine thread keeps the connection to the engine: it opens the
// device, reads the catalog and the component tree, subscribes every slot
// the objects read (COV_REG, one entry per component) and hands each
// change-of-value report to the Device, whose notifications it sends. When
// the engine goes away the cached values are dropped (every object reports
// a communication failure) and the thread opens the device again every
// second; at each connection, and every `rescan` seconds, it reads the tree
// again, so added, removed and renamed components show in the object list.
// Writes go to the engine from the network thread. One mutex guards the
// Device.
//
// Sockets: one bound to bind:port, which sends and takes unicasts, and one
// bound to broadcast:port, which takes the broadcasts (Linux delivers a
// broadcast only to sockets bound to the wildcard or the broadcast
// address).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BacnetConfig.h"
#include "Catalog.h"
#include "Device.h"
#include "HostClient.h"
#include "HostProtocol.h"
#include "ObjectMap.h"

namespace bacnet {

// Reads the component tree from the App down: paths, types and catalog
// types. True, or false with a reason.
bool discoverComponents(host::EngineCalls& calls, const host::Catalog& catalog, std::vector<Component>& out,
                        std::string& error);

// Writes the objects as an EDE file (the semicolon-separated point list
// integrators exchange). True, or false with a reason.
bool writeEde(const std::string& path, uint32_t deviceInstance, const std::string& deviceName,
              const std::vector<BacObject>& objects, std::string& error);

class Server final : public EngineWriter {
 public:
  explicit Server(const BacnetConfig& config);
  ~Server() override;

  // Binds the sockets. True, or false with a reason.
  bool open(std::string& error);
  // Serves until `stop` is set. 0, or 1 on a socket failure.
  int run(const std::atomic<bool>& stop);

  int write(uint16_t comp, uint8_t slot, const host::Value& v) override;

 private:
  struct Engine;
  void engineLoop(const std::atomic<bool>& stop);
  // One connection's life: false when it could not be set up.
  bool serveEngine(Engine& e, const std::atomic<bool>& stop);
  bool refreshObjects(Engine& e, bool first, std::string& error);
  void send(const std::vector<Datagram>& out);

  BacnetConfig config_;
  Address self_;
  Address broadcast_;
  int fd_ = -1;
  int broadcastFd_ = -1;
  std::mutex mu_;  // guards device_ and components_
  std::unique_ptr<Device> device_;
  std::vector<Component> components_;
  std::mutex engineMu_;  // guards engine_
  std::shared_ptr<Engine> engine_;
  std::thread engineThread_;
};

}  // namespace bacnet
