// One link-level frame as the engine uses it: the wire format's frame
// record (comm/WireFrame.h: layout, decoder, encoder) and a dump of it to
// the system log.
//
// The request queue carries whole records from the endpoint thread to the
// engine thread. A record is used by one thread at a time.
#pragma once

#include "comm/WireFrame.h"

namespace core {

struct MsgBuff : WireFrame {
  // Writes "len=%d:" and the bytes in hex to the system log at level 4.
  void debugOut() const;
};

static_assert(sizeof(MsgBuff) == 4124, "a frame record is one 4124-byte queue element");

}  // namespace core
