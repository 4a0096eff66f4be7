// The execution order of one application and the execution of one scan.
//
// Every component but the App gets an execution rank built from its
// exeParam and its id:
//   bits 23-22  level field (exeParam bits 7-6: 0 = level 1 .. 3 = level 4)
//   bits 21-16  order within the level (exeParam bits 5-0, lower first)
//   bits 15-0   component id
// so sorting the ranks orders components by level, then order, then id.
// Level 1 runs completely every scan; levels 2 to 4 are spread over
// scansLevel2..4 scans, a chunk of their entries per scan.
//
// An ExeUtil belongs to one run of the scan loop (App::runApp) and works on
// core::Sys::app. It allocates only in initExe, and only when the rank
// array is too small; execute() and scanAllComps() allocate nothing.
// Engine thread only.
#pragma once

#include <cstdint>
#include <memory>

namespace core {

class Component;

// One execution level: a run [start, end] of the sorted ranks and the
// cursor of its next chunk.
class ExeLevel final {
 public:
  // Spreads the level over n scans: chunk := ceil(size / n), and the cycle
  // starts again. An empty level gets chunk and scansPerCycle 0. n below 1
  // counts as 1.
  void setScansPerCycle(int n);
  // Runs the level's next chunk: for each entry, propagates the links into
  // the component (newest first) and then calls execute() when its type
  // overrides it. Entries whose component no longer exists are skipped.
  // `levelIndex` is 0 for level 1 .. 3 for level 4.
  void execute(const uint32_t* items, int levelIndex);

  int start = 0;
  int end = -1;  // start - 1 when the level is empty
  int size = 0;
  int cursor = 0;
  int chunk = 0;
  int scansPerCycle = 0;
  int scanCount = 0;
};

class ExeUtil final {
 public:
  static constexpr int LEVELS = 4;

  ExeUtil() = default;
  ExeUtil(const ExeUtil&) = delete;
  ExeUtil& operator=(const ExeUtil&) = delete;

  // The execution rank of a component (see above).
  static uint32_t rank(const Component& c);
  // The level field (0..3) of a rank.
  static int levelOf(uint32_t rank) { return static_cast<int>((rank >> 22) & 0x3); }

  // Rebuilds the sorted ranks of every component of the App but the App
  // itself and splits them into the four levels, cursors at their starts.
  // False only when a larger rank array cannot be allocated; the order is
  // then empty and nothing executes.
  bool initExe();
  // One scan's execution: levels 1 to 4 in turn, each when it has entries.
  void execute();
  // One pass over every component that is not a service, in rank order,
  // calling execute() where the type overrides it; no links are propagated.
  void scanAllComps();

  std::unique_ptr<uint32_t[]> items;
  uint16_t capacity = 0;
  uint16_t count = 0;
  ExeLevel levels[LEVELS];
};

}  // namespace core
