// The onboard I/O library as the engine sees it: the controller's own
// terminals (universal inputs, analog outputs, digital outputs) reached by
// channel number.
//
// A channel is (terminal class << 8) | terminal number: class 2 universal
// input, 3 analog output, 5 digital output; number 1 to 64. Modes: 0
// voltage input, 2 resistance input, 4 pulse input, 128 analog output,
// 130 digital output.
//
// The engine calls the library only through control::IoUtil, which
// forwards to the IoLibrary installed here. The program installs the
// implementation at start-up (the terminal simulator of SimIoState.h on
// these machines; on the controller, a wrapper of the controller's own
// library); until then every operation fails.
//
// Thread safety: start() runs once on the start-up thread before any other
// thread uses the library; every other operation runs on the engine
// thread. ioLibrary() may be called from any thread; setIoLibrary() is for
// set-up code while no other thread uses the library.
#pragma once

#include <memory>

namespace platform {

class IoLibrary {
 public:
  IoLibrary() = default;
  IoLibrary(const IoLibrary&) = delete;
  IoLibrary& operator=(const IoLibrary&) = delete;
  virtual ~IoLibrary() = default;

  // Brings the library up. Negative: it cannot be used (start-up fails).
  virtual int start() = 0;
  // Starts a channel in a mode; a started channel may be started again and
  // takes the latest mode. 0 or more on success, negative on failure.
  virtual int startAnalog(int channel, int mode) = 0;
  virtual int startDigital(int channel, int mode) = 0;
  virtual int stopAnalog(int channel) = 0;
  virtual int stopDigital(int channel) = 0;
  // A universal input's measurement in the unit of its mode. Negative on
  // failure.
  virtual int readFloat(int channel, float* value) = 0;
  // A universal input's raw state. Non-zero on failure.
  virtual int readBool(int channel, bool* value) = 0;
  // A pulse input's count since its start or last preset. Negative on
  // failure.
  virtual int readCount(int channel, long long* value) = 0;
  // Drives an analog output. 0 on success, else failed.
  virtual int writeFloat(int channel, float value) = 0;
  // Drives a digital output. 0 on success, else failed.
  virtual int writeBool(int channel, bool value) = 0;
  // Presets a pulse input's count. Negative on failure.
  virtual int writeCount(int channel, long long value) = 0;
};

// The library in use: the one last given to setIoLibrary(), else one whose
// every operation fails with -1.
IoLibrary& ioLibrary();

// Makes `lib` the library in use; nullptr restores the failing one. The
// caller keeps ownership and keeps `lib` alive while it is installed.
void setIoLibrary(IoLibrary* lib);

// The terminal simulator over the state file at `path` (SimIoState.h). The
// file is opened and claimed by start() (StateFile::openForEngine), which
// fails when the file cannot be made, is not a regular file, or is claimed
// by another engine; a regular file of the wrong size or layout is made
// anew.
std::unique_ptr<IoLibrary> newSimulatedIo(const char* path);

}  // namespace platform
