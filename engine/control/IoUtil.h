// The onboard I/O library's interface: the controller's own terminals by
// channel number, (terminal class << 8) | terminal number (class 2
// universal input, 3 analog output, 5 digital output; number 1 to 64).
//
// Every operation forwards to the platform's I/O library
// (platform/IoLibrary.h), which the program installs before it calls
// startIoUtil(); the points never see which implementation runs.
//
// startIoUtil() runs once on the start-up thread before the engine thread
// exists; every other operation runs on the engine thread. Results:
//   startIoUtil            negative: the library cannot be used
//   startAnalog/Digital    0 or more: started (a repeated start takes the
//                          latest mode); negative: failed
//   stopAnalog/Digital     nothing to rely on
//   read(float*)           negative: failed; else the measurement
//   read(bool*)            non-zero: failed; zero: the raw terminal state
//   read(long long*)       negative: failed; else the count since start or
//                          the last preset
//   write(float/bool)      zero: the output holds the value; else failed
//   write(long long)       negative: failed; else counting goes on from the
//                          preset
#pragma once

namespace control {

enum IoUtilMode {
  IO_MODE_VOLTAGE_IN = 0,
  IO_MODE_RESISTANCE_IN = 2,
  IO_MODE_PULSE_IN = 4,
  IO_MODE_ANALOG_OUT = 128,
  IO_MODE_DIGITAL_OUT = 130,
};

class IoUtil final {
 public:
  IoUtil() = delete;

  static int startIoUtil();
  static int startAnalog(int channel, IoUtilMode mode);
  static int startDigital(int channel, IoUtilMode mode);
  static int stopAnalog(int channel);
  static int stopDigital(int channel);
  static int read(int channel, float* value);
  static int read(int channel, bool* value);
  static int read(int channel, long long* value);
  static int write(int channel, float value);
  static int write(int channel, bool value);
  static int write(int channel, long long value);
};

}  // namespace control
