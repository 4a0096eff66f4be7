// vynctl: reads, writes and invokes slots of the running engine from a
// shell. See CtlArgs.h for the command line and Ctl.h for the output.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "Ctl.h"

int main(int argc, char** argv) {
  const int code = vynctl::vynctlMain(argc, argv, std::getenv("VYN_DEV"), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // An open still waiting in a frozen engine must not hold the exit.
  if (vynctl::openAbandoned()) _exit(code);
  return code;
}
