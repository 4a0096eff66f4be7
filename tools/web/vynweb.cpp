// vynweb: the running application in a browser (see WebServer.h).
#include <iostream>

#include "WebServer.h"

int main(int argc, char** argv) { return vynweb::webMain(argc, argv, std::cout, std::cerr); }
