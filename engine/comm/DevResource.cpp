// The production device: the mounted-file endpoint. Kept apart from
// DevEndpoint.cpp so that programs driving the handlers through another
// endpoint do not link the file-system library.
#include "comm/DevEndpoint.h"

namespace core {

int createResource(const char* path) { return createResource(path, platform::newFuseEndpoint()); }

}  // namespace core
