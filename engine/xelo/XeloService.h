// The remote I/O service: starts and stops the protocol engine (VynXelo) of
// the controller's one remote-module trunk.
//
// The trunk number and the serial port come from the one-line file
// "enableXelo" in the process's working directory ("<digit>,<port>"); the
// baud rate and the enable switch are the service's slots. Every failure
// at start leaves `fault` true with its cause in `faultCause`, and the
// engine is not started; while the engine runs, a lost bus driver shows
// there too, until it answers again. While the application runs, `enable` switches the engine between
// running and paused and `logLevel` sets the remote I/O log's level.
//
// Devices find the service with App::lookupService(XeloService::TYPE) and
// copy its timeouts. Engine thread only.
#pragma once

#include <cstdint>

#include "core/Log.h"
#include "core/Service.h"

namespace corvane {

class XeloService final : public core::Service {
#include "corvane.xelo/XeloService_slots_auto.h"

 public:
  // The cookie's name, in the working directory.
  static constexpr const char* COOKIE = "enableXelo";
  // At most this many characters of the cookie's line are read.
  static constexpr int COOKIE_MAX_LINE = 34;
  static constexpr int MAX_PORT_NAME = 32;

  XeloService();
  ~XeloService() override;

  // Live instances of the class (raised by the constructor, lowered by the
  // destructor): the service refuses to start while there is another one.
  static int instanceNum;
  // The remote I/O log, named "Default" until a service starts and names
  // it "Xelo"; shared with the protocol engine.
  static core::Log& xeloLog;

  // Reads the cookie into `trunk` and `comPort`; 0, or -1 with `fault` set
  // and the cause in `faultCause`.
  int checkCookie();
  // One cookie line as read (at most COOKIE_MAX_LINE characters, its line
  // feed kept): the trunk is the first character as a decimal digit (0 for
  // anything else), the port everything after the comma in second place,
  // its first MAX_PORT_NAME characters, NUL-terminated in `port`. False
  // when the second character is no comma.
  static bool parseCookieLine(const char* line, int* trunk, char (&port)[MAX_PORT_NAME + 1]);

  void start() override;
  // Stops the engine unless it never ran (the service faulted at start).
  void stop() override;
  void changed(const core::Slot& s) override;
  // After each scan: while the engine runs, `fault` and `faultCause` say
  // whether the bus driver answers ("OK" when it does). Never asks for
  // more free time.
  bool work() override;

 private:
  // The engine was started by this service and not stopped since.
  bool engineStarted_ = false;

  // fault true, faultCause `cause`.
  void faultWith(const char* cause);
};

}  // namespace corvane
