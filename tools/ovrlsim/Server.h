// Serves a trunk: the driver's device as a Unix-domain socket at the
// device path (one thread per connection, calls answered in order) and
// the control socket at the device path followed by ".ctl".
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Trunk.h"

namespace ovrlsim {

class Server {
 public:
  explicit Server(Trunk& trunk) : trunk_(trunk) {}
  ~Server();
  // Binds both sockets (an old socket file at the path is replaced). The
  // device socket is open to every user (mode 0666), as the driver's device
  // is to the engine whatever user it runs as; the control socket has the
  // mode the umask gives. "" or the error.
  std::string listen(const std::string& devicePath);
  // Serves until a control "stop" or requestStop(); then closes and
  // removes both sockets.
  void run();
  void requestStop();

 private:
  void serveDevice(int fd);
  void serveControl(int fd);

  Trunk& trunk_;
  std::string path_, ctlPath_;
  int devSock_ = -1, ctlSock_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
};

}  // namespace ovrlsim
