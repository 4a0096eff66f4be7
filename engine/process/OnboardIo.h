// The onboard I/O library the program runs with.
#pragma once

// Installs the terminal simulator over its state file ($VYN_IO, see
// platform/SimIoState.h) as the onboard I/O library, for the life of the
// process. Called once by main() before control::IoUtil::startIoUtil().
void installOnboardIo();
