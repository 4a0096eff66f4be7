// vynio: lists and changes the onboard I/O simulator's terminals.
#include <iostream>

#include "Vynio.h"

int main(int argc, char** argv) { return vynio::vynioMain(argc, argv, std::cout, std::cerr); }
