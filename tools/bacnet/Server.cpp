/*
 * Puts the engine's components on BACnet/IP over UDP. run() answers datagrams and drives the
 * device's timer on the calling thread, while engineLoop on a second thread connects to the
 * engine, reads the component tree, subscribes to changes and feeds them to the device. mu_ guards
 * the device and the component list, engineMu_ only the pointer to the current connection.
 * Datagrams are collected under mu_ and sent after it is released. open() must succeed before
 * run(), since it creates the sockets and the device.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include "Backoff.h"
#include "CatalogSource.h"
#include "comm/WireMsg.h"

namespace bacnet {

namespace {

constexpr int REQUEST_TIMEOUT_MS = 5000;
constexpr int POLL_MS = 100;
// The delays between attempts to reach the engine: a second at first,
// doubling while it stays away, up to five seconds.
constexpr int RECONNECT_MIN_MS = 1000;
constexpr int RECONNECT_MAX_MS = 5000;
constexpr size_t MAX_EVENTS = 16384;
constexpr int REREAD_MS = 200;
// The item count travels in a single byte of the request, so this cannot be raised.
constexpr size_t MAX_COV_ITEMS = 255;

void log(const std::string& line) { std::cerr << "vynbacnet: " << line << std::endl; }

// The steady clock does not jump when the system time is set, so deadlines built on it hold. Its
// values mean something only relative to each other.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Meant for outcomes that are not ok(): the transport result is tested first, then the engine's
// error code, and what remains is a reply that could not be read.
std::string outcomeText(const host::Outcome& o) {
  if (o.result != host::Result::OK) return host::toString(o.result);
  if (o.error != 0) return "error reply " + std::to_string(o.error);
  return "a reply that does not parse";
}

// Address keeps ip and port in host byte order; toSockaddr turns them back. Text that is not a
// dotted IPv4 address returns false and leaves `a` unchanged.
bool toAddress(const std::string& text, uint16_t port, Address& a) {
  in_addr in{};
  if (inet_pton(AF_INET, text.c_str(), &in) != 1) return false;
  a.ip = ntohl(in.s_addr);
  a.port = port;
  return true;
}

sockaddr_in toSockaddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(a.ip);
  s.sin_port = htons(a.port);
  return s;
}

// `shared`: other devices on this machine may bind the same address and
// port (the broadcast address); the device's own address is its alone, so
// a second device there fails instead of taking half its requests.
int bindUdp(const Address& a, bool shared, std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without SO_BROADCAST the system refuses a sendto to a broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  const sockaddr_in s = toSockaddr(a);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
    // The text is built before close(), which may overwrite errno.
    error = std::string("binding ") + text + ":" + std::to_string(a.port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// COV_REG requests of every slot of the given components (slot 255: one
// table entry per component), at most 255 items each.
std::vector<std::vector<uint8_t>> covRequests(const std::vector<uint16_t>& comps, uint8_t regType) {
  std::vector<std::vector<uint8_t>> requests;
  // 600 components give three requests of 255, 255 and 90 items. An item is three bytes, the
  // component id with its high byte first and then the slot, so a full request is 5 + 3 * 255 =
  // 770 bytes.
  for (size_t at = 0; at < comps.size(); at += MAX_COV_ITEMS) {
    const size_t n = std::min(MAX_COV_ITEMS, comps.size() - at);
    std::vector<uint8_t> m{1, static_cast<uint8_t>(core::MsgType::COV_REG), 0, regType, static_cast<uint8_t>(n)};
    for (size_t i = at; i < at + n; ++i) {
      m.insert(m.end(), {static_cast<uint8_t>(comps[i] >> 8), static_cast<uint8_t>(comps[i]), core::wire::ALL_SLOTS});
    }
    requests.push_back(std::move(m));
  }
  return requests;
}

// The texts are the ObjectType values in decimal; a type not listed comes out as 19, the
// multi-state value.
const char* edeType(uint16_t t) {
  switch (t) {
    case OBJ_ANALOG_INPUT: return "0";
    case OBJ_ANALOG_OUTPUT: return "1";
    case OBJ_ANALOG_VALUE: return "2";
    case OBJ_BINARY_INPUT: return "3";
    case OBJ_BINARY_OUTPUT: return "4";
    case OBJ_BINARY_VALUE: return "5";
    case OBJ_DEVICE: return "8";
    default: return "19";
  }
}

// A field of the EDE file: no separator or line break inside.
std::string edeField(std::string s) {
  // Replaces character by character, so "Plant;A" becomes "Plant A" and the columns of the row
  // stay aligned.
  for (char& c : s) {
    if (c == ';' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

namespace {

// Runs fn(0..count-1) on up to `parallel` threads (the engine takes a few
// requests per turn, so several in flight read a large tree faster).
template <typename Fn>
void forEachParallel(size_t count, int parallel, Fn fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index out once, whichever thread asks, so fn may write to
    // element i of a vector without a lock.
    for (size_t i = next++; i < count; i = next++) fn(i);
  };
  std::vector<std::thread> threads;
  // The calling thread works too and is taken off the number: 10 items at 6 in parallel start 5
  // threads. With no items nothing is subtracted, which keeps the unsigned value from wrapping
  // below zero.
  const size_t extra = std::min(count, static_cast<size_t>(parallel)) - (count > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

// Requests in flight while the tree is read: fewer than the replies the
// engine queues for a host.
constexpr int DISCOVERY_PARALLEL = 6;

}  // namespace

// Walks the tree one level at a time: types and children of a level in parallel, then the names of
// the next level. The App is therefore the first entry of `out`, which refreshObjects relies on.
// When a read fails the function returns false, and `out` may hold part of the tree.
bool discoverComponents(host::EngineCalls& calls, const host::Catalog& catalog, std::vector<Component>& out,
                        std::string& error) {
  out.clear();
  std::vector<Component> level(1);
  level[0].id = host::EngineCalls::APP_ID;
  host::Outcome o = calls.name(level[0].id, level[0].path);
  if (!o.ok()) {
    error = "reading the App's name: " + outcomeText(o);
    return false;
  }
  std::mutex mu;
  std::string failure;
  auto fail = [&](uint16_t id, const host::Outcome& o) {
    // Several workers can fail at once, so the text is guarded; the last one to fail is the one
    // reported.
    std::lock_guard<std::mutex> lock(mu);
    failure = "reading the component tree at component " + std::to_string(id) + ": " + outcomeText(o);
  };
  while (!level.empty()) {
    std::vector<std::vector<uint16_t>> kids(level.size());
    forEachParallel(level.size(), DISCOVERY_PARALLEL, [&](size_t i) {
      host::Outcome r = calls.typeName(level[i].id, level[i].typeName);
      if (r.ok()) r = calls.children(level[i].id, kids[i]);
      if (!r.ok()) fail(level[i].id, r);
    });
    std::vector<Component> next;
    for (size_t i = 0; i < level.size(); ++i) {
      for (uint16_t k : kids[i]) {
        Component c;
        c.id = k;
        // Starts as the parent's path, copied now because the parent is moved into `out` below.
        // The child's own name is appended once it is read: "Plant" becomes "Plant/Fan".
        c.path = level[i].path;
        next.push_back(std::move(c));
      }
      level[i].type = catalog.findType(level[i].typeName);
      out.push_back(std::move(level[i]));
    }
    forEachParallel(next.size(), DISCOVERY_PARALLEL, [&](size_t i) {
      std::string name;
      const host::Outcome r = calls.name(next[i].id, name);
      if (!r.ok()) fail(next[i].id, r);
      next[i].path += "/" + name;
    });
    // All workers have been joined here, so `failure` can be read without the lock. The check
    // covers both parallel passes of this level.
    if (!failure.empty()) {
      error = failure;
      return false;
    }
    level = std::move(next);
  }
  return true;
}

bool writeEde(const std::string& path, uint32_t deviceInstance, const std::string& deviceName,
              const std::vector<BacObject>& objects, std::string& error) {
  // Written beside the target and renamed over it at the end, so a reader finds the old file or
  // the complete new one. Being in the same directory keeps the rename within one file system.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) {
      error = tmp + ": " + std::strerror(errno);
      return false;
    }
    const std::time_t t = std::time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%d.%m.%Y", &local);
    f << "#Engineering-Data-Exchange\n"
      << "PROJECT_NAME;" << edeField(deviceName) << "\n"
      << "VERSION_OF_REFERENCEFILE;1\n"
      << "TIMESTAMP_OF_LAST_CHANGE;" << stamp << "\n"
      << "AUTHOR_OF_LAST_CHANGE;vynbacnet\n"
      << "VERSION_OF_LAYOUT;2.2\n"
      << "#mandatory;mandatory;mandatory;mandatory;mandatory;optional;optional;optional;optional;optional;optional;"
         "optional;optional;optional;optional;optional\n"
      << "# keyname;device obj.-instance;object-name;object-type;object-instance;description;present-value-default;"
         "min-present-value;max-present-value;settable;supports COV;hi-limit;low-limit;state-text-reference;"
         "unit-code;vendor-specific-address\n";
    f << edeField(deviceName) << ";" << deviceInstance << ";" << edeField(deviceName) << ";8;" << deviceInstance
      << ";vynengine;;;;N;N;;;;;\n";
    // The address column is component:slot, the two parts of the instance number: 323 stands
    // beside 5:3. The unit code is filled for analog objects only.
    for (const BacObject& o : objects) {
      f << edeField(o.name) << ";" << deviceInstance << ";" << edeField(o.name) << ";" << edeType(o.type) << ";"
        << o.instance << ";" << edeField(o.description) << ";;;;" << (o.writable ? "Y" : "N") << ";Y;;;;"
        << (o.kind == Kind::ANALOG ? std::to_string(o.units) : "") << ";" << o.comp << ":" << int(o.slot) << "\n";
    }
    // Flushing brings out a late write error, such as a full disk, before the old file is
    // replaced. The block then closes the stream ahead of the rename.
    f.flush();
    if (!f) {
      error = tmp + ": write failed";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// ---- Server -------------------------------------------------------------------

struct Server::Engine {
  std::unique_ptr<host::HostClient> client;
  std::unique_ptr<host::EngineCalls> calls;
  std::unique_ptr<host::CatalogSource> source;
  const host::Catalog* catalog = nullptr;
};

Server::Server(const BacnetConfig& config) : config_(config) {}

Server::~Server() {
  if (fd_ >= 0) close(fd_);
  if (broadcastFd_ >= 0) close(broadcastFd_);
}

bool Server::open(std::string& error) {
  std::string broadcast = config_.broadcast;
  if (broadcast.empty() && !defaultBroadcast(config_.bind, broadcast, error)) return false;
  const auto port = static_cast<uint16_t>(config_.port);
  if (!toAddress(config_.bind, port, self_) || !toAddress(broadcast, port, broadcast_)) {
    error = "bad bind or broadcast address";
    return false;
  }
  fd_ = bindUdp(self_, false, error);
  if (fd_ < 0) return false;
  if (broadcast_.ip != self_.ip && self_.ip != 0) {
    broadcastFd_ = bindUdp(broadcast_, true, error);
    if (broadcastFd_ < 0) return false;
  }
  device_ = std::make_unique<Device>(config_, self_, broadcast_, *this);
  log("device " + std::to_string(config_.instance) + " on " + config_.bind + ":" + std::to_string(config_.port) +
      ", broadcasts to " + broadcast);
  return true;
}

// Uses no state guarded by mu_, and both threads call it after releasing that lock. Broadcasts
// leave through fd_ as well, so peers see the device's own port as the source.
void Server::send(const std::vector<Datagram>& out) {
  for (const Datagram& d : out) {
    const sockaddr_in s = toSockaddr(d.to);
    sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&s), sizeof s);
  }
}

// Returns -1 when no engine is connected or no usable reply came, otherwise the engine's error
// code, 0 for none. It takes engineMu_ but not mu_, so a caller may already hold mu_.
int Server::write(uint16_t comp, uint8_t slot, const host::Value& v) {
  std::shared_ptr<Engine> e;
  {
    std::lock_guard<std::mutex> lock(engineMu_);
    // The copy keeps the connection alive through the request even if engineLoop drops engine_
    // meanwhile, and the lock is not held while waiting for the reply.
    e = engine_;
  }
  if (e == nullptr) return -1;
  const host::Outcome o = e->calls->write(comp, slot, v);
  if (o.result != host::Result::OK || o.badReply) return -1;
  return o.error;
}

// Reads the tree and, if it changed, rebuilds the object list and subscribes again. `first` forces
// the full pass on a new connection, which has no subscriptions yet even when the tree is the same
// as before.
bool Server::refreshObjects(Engine& e, bool first, std::string& error) {
  std::vector<Component> comps;
  if (!discoverComponents(*e.calls, *e.catalog, comps, error)) return false;
  auto same = [](const std::vector<Component>& a, const std::vector<Component>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].id != b[i].id || a[i].path != b[i].path || a[i].typeName != b[i].typeName) return false;
    }
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first && same(comps, components_)) return true;
  }
  std::string appVersion;
  if (!comps.empty() && comps[0].type != nullptr) {
    if (const host::CatalogSlot* s = comps[0].type->findSlot("appVersion")) {
      std::vector<host::PropValue> values;
      // Only the bytes before the first zero are kept. If the read fails, the version stays empty
      // and the refresh goes on.
      if (e.calls->read(comps[0].id, {s->id}, values).ok() && !values.empty())
        appVersion.assign(values[0].value.bytes.begin(),
                          std::find(values[0].value.bytes.begin(), values[0].value.bytes.end(), 0));
    }
  }
  std::vector<uint16_t> subscribe;
  std::vector<Datagram> out;
  {
    // The engine was read without this lock, so run() could go on answering from the old list.
    // Components and objects now change together under it.
    std::lock_guard<std::mutex> lock(mu_);
    components_ = comps;
    const uint32_t revision = device_->databaseRevision();
    device_->setObjects(mapObjects(config_, comps), comps.empty() ? "" : comps[0].path, appVersion);
    // Only the component ids are needed, as the requests built below name every slot of a
    // component with one entry.
    for (const auto& [comp, slots] : device_->slotsToSubscribe()) subscribe.push_back(comp);
    log(std::to_string(device_->objects().size()) + " objects of " + std::to_string(comps.size()) +
        " components" + (device_->databaseRevision() != revision ? " (the object list changed)" : ""));
    device_->announce(out);
  }
  // One request at a time: each makes the engine send a full report at once.
  for (const std::vector<uint8_t>& m : covRequests(subscribe, host::EngineCalls::COV_SUBSCRIBE)) {
    host::Message reply;
    const host::Result r = e.client->request(m.data(), m.size(), reply, REQUEST_TIMEOUT_MS);
    if (r != host::Result::OK || reply.isError()) {
      error = std::string("subscribing the slots: ") +
              (r != host::Result::OK ? host::toString(r) : "error " + std::to_string(reply.errorCode()));
      return false;
    }
  }
  send(out);
  return true;
}

bool Server::serveEngine(Engine& e, const std::atomic<bool>& stop) {
  std::string error;
  std::vector<host::PropValue> values;
  int64_t nextRescan = nowMs() + config_.rescanSeconds * 1000;
  while (!stop) {
    if (!e.client->waitForEvent(POLL_MS)) {
      // waitForEvent also returns false on a plain timeout, so only a lost connection ends the
      // loop. After a timeout the pass goes on, which keeps the rescan on time without events.
      if (!e.client->connected()) return true;
    }
    std::vector<Datagram> out;
    {
      const std::vector<host::Message> events = e.client->drainEvents();
      std::lock_guard<std::mutex> lock(mu_);
      const int64_t now = nowMs();
      for (const host::Message& m : events) {
        if (!host::parseCovMessage(m, values)) continue;
        // `out` gathers what the updates give rise to over the whole batch, and it is sent once
        // after the lock is released.
        for (const host::PropValue& p : values) device_->update(p.comp, p.slot, p.value, now, out);
      }
    }
    send(out);
    if (config_.rescanSeconds > 0 && nowMs() >= nextRescan) {
      if (!refreshObjects(e, false, error)) log(error);
      // Counted from the end of the refresh, so a scan that takes longer than the interval is not
      // followed at once by another. An interval of 0 turns rescans off.
      nextRescan = nowMs() + config_.rescanSeconds * 1000;
    }
  }
  return true;
}

// One pass of the loop is one connection: open it, load the catalog, build the objects, serve
// until the engine is lost or `stop` is set, clean up and wait. A failed step skips the serving
// but takes the same way out. `lostLogged` limits an outage to one failure message.
void Server::engineLoop(const std::atomic<bool>& stop) {
  bool lostLogged = false;
  host::Backoff backoff{std::chrono::milliseconds(RECONNECT_MIN_MS), std::chrono::milliseconds(RECONNECT_MAX_MS)};
  while (!stop) {
    auto e = std::make_shared<Engine>();
    host::HostClient::Options options;
    options.rereadMs = REREAD_MS;
    options.maxEvents = MAX_EVENTS;
    int openErrno = 0;
    std::string error;
    bool ok = host::HostClient::open(config_.device.c_str(), options, e->client, &openErrno) == host::Result::OK;
    if (ok) {
      e->calls = std::make_unique<host::EngineCalls>(*e->client, REQUEST_TIMEOUT_MS);
      e->source = std::make_unique<host::CatalogSource>(*e->calls, host::defaultCacheDir(), config_.device,
                                                        REQUEST_TIMEOUT_MS);
      host::Outcome o;
      e->catalog = e->source->get(o, error);
      ok = e->catalog != nullptr;
      if (ok) {
        {
          std::lock_guard<std::mutex> lock(engineMu_);
          // Published before the refresh, so write() can reach the engine while the tree is still
          // being read.
          engine_ = e;
        }
        ok = refreshObjects(*e, true, error);
      }
      if (!ok && !lostLogged) log("the engine at " + config_.device + ": " + error + "; trying again");
    } else if (!lostLogged) {
      log("cannot open the engine's device " + config_.device + ": " +
          (openErrno == ENODEV || openErrno == ENOENT ? "no engine serves it" : std::strerror(openErrno)) +
          "; trying again");
    }
    if (ok) {
      log("serving the application of " + config_.device);
      lostLogged = false;
      serveEngine(*e, stop);
      // The connection did work, so the next wait starts again from the shortest delay.
      backoff.reset();
      if (!stop) log("lost the engine; objects report a communication failure until it is back");
    } else {
      lostLogged = true;
    }
    {
      std::lock_guard<std::mutex> lock(engineMu_);
      // Cleared before the device is told, so no new write picks up a dead connection. A write
      // already under way holds its own reference.
      engine_.reset();
    }
    {
      std::vector<Datagram> out;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Runs after failed attempts as well, not only after a connection that had been served.
        device_->engineLost(nowMs(), out);
      }
      send(out);
    }
    // Gives up this loop's reference before the wait, so the old client is not held open through
    // it.
    e.reset();
    host::sleepUnlessStopped(backoff.next(), stop);
  }
}

int Server::run(const std::atomic<bool>& stop) {
  engineThread_ = std::thread([this, &stop] { engineLoop(stop); });
  int code = 0;
  uint8_t buf[2048];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {broadcastFd_, POLLIN, 0}};
  // Without a broadcast socket the second entry holds no valid descriptor, and the count leaves it
  // out.
  const nfds_t count = broadcastFd_ >= 0 ? 2 : 1;
  while (!stop) {
    const int n = poll(fds, count, POLL_MS);
    if (n < 0 && errno != EINTR) {
      log(std::string("poll: ") + std::strerror(errno));
      code = 1;
      break;
    }
    std::vector<Datagram> out;
    // After a timeout or an interrupted poll there is nothing to receive, and `revents` is not
    // looked at.
    for (nfds_t i = 0; n > 0 && i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT is needed although poll reported data: the system can still discard the
      // datagram, for instance on a bad checksum, and a blocking call would then stall the timer.
      const ssize_t got =
          recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      const Address a{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      if (a == self_) continue;  // this device's own broadcast
      std::lock_guard<std::mutex> lock(mu_);
      device_->handle(buf, static_cast<size_t>(got), a, nowMs(), out);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Runs on every pass, with or without traffic, so the device gets its time about every 100
      // ms when idle.
      device_->tick(nowMs(), out);
    }
    send(out);
  }
  // The engine thread uses this object and `stop` by reference, so run() must not return before it
  // has ended, which it does once `stop` is set.
  engineThread_.join();
  return code;
}

}  // namespace bacnet
