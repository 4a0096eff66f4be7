/*
 * Passes calls on to the library object that platform::ioLibrary() returns and hands its result
 * codes back unchanged. It keeps no state and fetches the library anew on each call.
 */
#include "control/IoUtil.h"

#include "platform/IoLibrary.h"

namespace control {

int IoUtil::startIoUtil() { return platform::ioLibrary().start(); }
int IoUtil::startAnalog(int channel, IoUtilMode mode) { return platform::ioLibrary().startAnalog(channel, mode); }
int IoUtil::startDigital(int channel, IoUtilMode mode) { return platform::ioLibrary().startDigital(channel, mode); }
int IoUtil::stopAnalog(int channel) { return platform::ioLibrary().stopAnalog(channel); }
int IoUtil::stopDigital(int channel) { return platform::ioLibrary().stopDigital(channel); }
int IoUtil::read(int channel, float* value) { return platform::ioLibrary().readFloat(channel, value); }
int IoUtil::read(int channel, bool* value) { return platform::ioLibrary().readBool(channel, value); }
int IoUtil::read(int channel, long long* value) { return platform::ioLibrary().readCount(channel, value); }
// The value's type selects the operation: 1.0f reaches writeFloat, true writeBool and 1LL
// writeCount. A plain int is ambiguous between the three and does not compile.
int IoUtil::write(int channel, float value) { return platform::ioLibrary().writeFloat(channel, value); }
int IoUtil::write(int channel, bool value) { return platform::ioLibrary().writeBool(channel, value); }
int IoUtil::write(int channel, long long value) { return platform::ioLibrary().writeCount(channel, value); }

}  // namespace control
