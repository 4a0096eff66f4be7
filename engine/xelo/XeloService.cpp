#include "xelo/XeloService.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/App.h"
#include "core/Sys.h"
#include "xelo/VynXelo.h"
#include "xelo/XeloLog.h"

namespace corvane {

namespace {
constexpr const char* COOKIE_FAILURE = "Failed to get the COM port name and Trunk number - ";
}

int XeloService::instanceNum = 0;
// The qualified name is needed: inside the class scope, plain xeloLog would mean this member and
// not the function.
core::Log& XeloService::xeloLog = ::corvane::xeloLog();

XeloService::XeloService() { ++instanceNum; }
XeloService::~XeloService() { --instanceNum; }

void XeloService::faultWith(const char* cause) {
  setFault(true);
  setFaultCause(cause);
}

bool XeloService::parseCookieLine(const char* line, int* trunk, char (&port)[MAX_PORT_NAME + 1]) {
  // The empty line is tested first, so the second character is read only when it lies within the
  // string. A line of "2,com1" gives trunk 2 and port "com1".
  if (line[0] == '\0' || line[1] != ',') return false;
  *trunk = line[0] >= '0' && line[0] <= '9' ? line[0] - '0' : 0;
  // The port name is the rest of the line as read, its line feed included:
  // the driver is given exactly what the cookie holds.
  snprintf(port, sizeof port, "%s", line + 2);
  return true;
}

int XeloService::checkCookie() {
  char cause[LEN_SLOT_FAULT_CAUSE];
  auto failed = [&](const char* why) {
    snprintf(cause, sizeof cause, "%s%s", COOKIE_FAILURE, why);
    faultWith(cause);
    return -1;
  };
  // A name that is there but cannot be opened (a dangling link, no right
  // to read) is told apart from a missing one.
  struct stat st;
  if (lstat(COOKIE, &st) != 0) return failed("missing cookie");
  // Opened without waiting (a FIFO's open would wait for a writer) and
  // read only when it is a regular file: anything else has no line to give
  // and might never answer a read.
  const int fd = open(COOKIE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("failed to open cookie");
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return failed("failed to read cookie");
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return failed("failed to open cookie");
  }
  char line[COOKIE_MAX_LINE + 1];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read) return failed("failed to read cookie");
  int trunk = 0;
  char port[MAX_PORT_NAME + 1];
  if (!parseCookieLine(line, &trunk, port)) return failed("invalid cookie content");
  setTrunk(trunk);
  setComPort(port);
  return 0;
}

void XeloService::start() {
  if (instanceNum > 1) {
    faultWith("Only one XeloService is allowed in VYN app.");
    return;
  }
  if (checkCookie() != 0) return;
  xeloLog.setName("Xelo");
  xeloLog.setLevel(getLogLevel());
  char port[LEN_SLOT_COM_PORT];
  snprintf(port, sizeof port, "%s", reinterpret_cast<const char*>(getComPort()->data));
  const bool enabled = getEnable();
  if (VynXelo::start(reinterpret_cast<signed char*>(port), static_cast<unsigned int>(getBaudRate()),
                     static_cast<unsigned char>(getTrunk()), enabled) != 0) {
    faultWith("Failed to start service.");
    return;
  }
  if (enabled) xeloLog.trace("XeloService started");
  else xeloLog.warning("XeloService is disabled");
  engineStarted_ = true;
  setFault(false);
  setFaultCause("OK");
}

void XeloService::stop() {
  if (!engineStarted_) return;
  engineStarted_ = false;
  VynXelo::stop();
  xeloLog.trace("XeloService stopped");
}

bool XeloService::work() {
  if (!engineStarted_) return false;
  char cause[LEN_SLOT_FAULT_CAUSE];
  if (VynXelo::driverFault(cause, sizeof cause)) {
    if (!getFault() || strcmp(reinterpret_cast<const char*>(getFaultCause()->data), cause) != 0) faultWith(cause);
  } else if (getFault()) {
    setFault(false);
    setFaultCause("OK");
  }
  return false;
}

void XeloService::changed(const core::Slot& s) {
  // start reads both slots itself, so changes made before the application runs need no action
  // here.
  if (!core::Sys::app.running) return;
  if (&s == &SLOT_ENABLE) {
    if (getFault()) return;
    VynXelo::setServiceStatus(getEnable() ? SERVICE_RUNNING : SERVICE_PAUSED);
  } else if (&s == &SLOT_LOG_LEVEL) {
    xeloLog.setLevel(getLogLevel());
  }
}

}  // namespace corvane
