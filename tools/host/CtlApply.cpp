// vynctl apply: the commands of a file, one a line, in one process over
// one connection and one catalog.
//
// Every line is parsed first, so that a file with a bad line changes
// nothing (with --keep-going the other lines still run). The lines then
// start in order, several at once (as many as InFlight.h keeps in
// flight): a line starts beside the running ones it does not depend on,
// so the engine answers several at each of its pauses. A line depends on
// an earlier running one when one of them
// changes a component that the other names, or a component above it:
// adding Plant/a changes Plant/a and names Plant, so it waits for the add
// of Plant, but not for that of Plant/b. Running lines send their first
// requests in line order (the engine takes a host's requests in the
// order they came), so that adds to one folder keep their order in its
// list of children. Removing and renaming change that list too and wait
// for the adds before them. Lines whose reach cannot be told
// from their words (a component by id, invoke, expr, pull, push, the
// remote I/O commands) run alone. The output of each line follows in line
// order; a failure is named by its line, "vynctl: FILE:LINE: why". A
// component named by path is resolved once for the whole run (and one
// that a line added is known from the add's answer).
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <iostream>
#include <sstream>
#include <thread>

#include "CtlLine.h"
#include "CtlRunner.h"
#include "InFlight.h"
#include "StopSignals.h"

namespace vynctl::detail {

namespace {

struct Line {
  int number = 0;
  std::string text;
  CtlArgs args;
  std::string parseError;
  bool alone = false;                // runs with no other line beside it
  std::vector<std::string> changes;  // component paths ('/', "." the App) it changes
  std::vector<std::string> names;    // those it needs to exist
  std::vector<std::string> views;    // those whose state it shows
  int code = EXIT_OK;
  std::string out;
  std::string err;
};

// Whether changing component `changed` can alter what a line naming `path`
// does: the same component or one below it. Changing the App's own slots
// is taken to reach everything.
bool reaches(const std::string& changed, const std::string& path) {
  if (changed == "." || changed == path) return true;
  return path.size() > changed.size() && path.compare(0, changed.size(), changed) == 0 && path[changed.size()] == '/';
}

std::string child(const std::string& parent, const std::string& name) { return parent == "." ? name : parent + "/" + name; }

// Stands for the list of children of `parent` among the paths a line
// changes (no component can have this name); an add is kept in order by
// its first request instead.
std::string childList(const std::string& parent) { return child(parent, "\n"); }

// Stands for one slot of the component at `path` among the paths a line
// changes: linking into it changes that slot, not the component's others
// ("\n" stands for its list of links in, which no slot name can be).
std::string slotOf(const std::string& path, const std::string& slot) { return child(path, "\t" + slot); }

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Fills the line's reach; false when it cannot be told.
bool describeReach(Line& l) {
  const CtlArgs& a = l.args;
  auto path = [](const CompRef& r, std::string& p) {
    if (r.slashPath.empty()) return false;  // an id other than the App's
    p = r.slashPath;
    return true;
  };
  std::string p, q;
  switch (a.command) {
    case Command::TYPES:
    case Command::DESCRIBE: return true;
    case Command::READ:
    case Command::TREE:
    case Command::LINKS:
      if (!path(a.comp, p)) return false;
      l.views = {p};
      return true;
    case Command::WRITE:
      if (!path(a.comp, p)) return false;
      l.changes = {p};
      return true;
    case Command::ADD:
      if (!path(a.comp, p)) return false;
      l.names = {p};
      l.changes = {child(p, a.name)};
      return true;
    case Command::RM:
      if (!path(a.comp, p)) return false;
      l.changes = {p, childList(parentOf(p))};
      return true;
    case Command::RENAME:
      if (!path(a.comp, p)) return false;
      l.changes = {p, child(parentOf(p), a.name), childList(parentOf(p))};
      return true;
    case Command::LINK:
    case Command::UNLINK: {
      if (!path(a.comp, p) || !path(a.target, q)) return false;
      const SlotRef& s = a.slots[1];
      l.names = {p};
      // The target's list of links in is changed too: links into one
      // component keep their order, which its listing and export show.
      l.changes = {slotOf(q, s.byId ? std::to_string(s.id) : s.name), slotOf(q, "\n")};
      return true;
    }
    default: return false;
  }
}

// Whether the changes of one line meet the paths of another: a change
// reaches what it changes and everything below it, and what a line shows
// is also reached by a change below it.
bool meet(const Line& changer, const Line& other) {
  for (const std::string& c : changer.changes) {
    for (const auto* list : {&other.changes, &other.names, &other.views}) {
      for (const std::string& p : *list) {
        if (reaches(c, p) || (list == &other.views && reaches(p, c))) return true;
      }
    }
  }
  return false;
}

// Whether `later` must wait for `earlier`.
bool dependsOn(const Line& later, const Line& earlier) { return meet(earlier, later) || meet(later, earlier); }

// "vynctl: why" lines of a line's error output, named by file and line.
std::string located(const std::string& err, const std::string& where) {
  std::string out;
  std::istringstream in(err);
  std::string text;
  const std::string prefix = "vynctl: ";
  while (std::getline(in, text)) {
    if (text.compare(0, prefix.size(), prefix) == 0) text = prefix + where + ": " + text.substr(prefix.size());
    out += text + "\n";
  }
  return out;
}

}  // namespace

int Runner::apply() {
  std::string content;
  const bool fromStdin = args_.file == "-";
  const std::string fileName = fromStdin ? "standard input" : args_.file;
  {
    std::ostringstream text;
    if (fromStdin) {
      text << std::cin.rdbuf();
    } else {
      std::ifstream in(args_.file, std::ios::binary);
      if (!in) return fail(EXIT_LOCAL_FILE, "CANNOT_READ", "cannot read " + args_.file);
      text << in.rdbuf();
    }
    content = text.str();
  }

  std::vector<Line> lines;
  {
    std::istringstream in(content);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      const size_t first = text.find_first_not_of(" \t\r");
      if (first == std::string::npos || text[first] == '#') continue;
      Line l;
      l.number = number;
      l.text = text;
      std::vector<std::string> words;
      if (!splitWords(text, words, l.parseError)) {
        lines.push_back(std::move(l));
        continue;
      }
      std::vector<const char*> argv = {"vynctl"};
      for (const std::string& w : words) argv.push_back(w.c_str());
      if (!parseArgs(static_cast<int>(argv.size()), argv.data(), args_.device.c_str(), l.args, l.parseError)) {
        lines.push_back(std::move(l));
        continue;
      }
      const Command c = l.args.command;
      if (l.args.help || l.args.version) {
        l.parseError = "--help and --version are for the command line";
      } else if (c == Command::WATCH || c == Command::DISCOVER || c == Command::APPLY || c == Command::EXPORT ||
                 c == Command::COMPLETE) {
        l.parseError = std::string(commandName(c)) + " cannot run from a file";
      } else if (l.args.device != args_.device) {
        l.parseError = "a line cannot name another device (" + l.args.device + ")";
      }
      l.args.json = l.args.json || args_.json;
      l.args.cacheDir = args_.cacheDir;
      l.args.liveProgress = false;
      l.alone = !describeReach(l);
      lines.push_back(std::move(l));
    }
  }

  int firstCode = EXIT_OK;
  int failures = 0;
  auto lineFailed = [&](const Line& l) {
    ++failures;
    if (firstCode == EXIT_OK) firstCode = l.code;
  };
  for (Line& l : lines) {
    if (l.parseError.empty()) continue;
    l.code = EXIT_USAGE;
    err_ << "vynctl: " << fileName << ":" << l.number << ": " << l.parseError << "\n";
    lineFailed(l);
  }
  if (failures > 0 && !args_.keepGoing) {
    err_ << "vynctl: nothing applied: " << failures << " line" << (failures == 1 ? "" : "s") << " of " << fileName
         << " cannot be read\n";
    return EXIT_USAGE;
  }

  // One catalog for every line, got before the lines run beside each other.
  {
    host::Outcome o;
    std::string error;
    catalog_.get(o, error);
  }

  // Lines start in line order, up to REQUESTS_IN_FLIGHT at once; a line
  // waits until no running line before it is one it depends on (a line
  // run alone waits for every one, and every later one for it). Each
  // started line sends its first request only after the line started
  // before it sent its own (or ended without one).
  ResolvedPaths resolvedPaths;
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;       // the next line to start
  size_t started = 0;    // lines started so far: the start order's count
  size_t turn = 0;       // the start order whose first request may go
  bool stopping = false; // a line failed without --keep-going
  std::vector<bool> running(lines.size(), false), ran(lines.size(), false);
  auto startable = [&](size_t i) {
    for (size_t j = 0; j < i; ++j) {
      if (running[j] && (lines[i].alone || lines[j].alone || dependsOn(lines[i], lines[j]))) return false;
    }
    return true;
  };
  auto passTurn = [&](size_t order) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (turn != order) return;
      turn = order + 1;
    }
    cv.notify_all();
  };
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      while (next < lines.size() && !lines[next].parseError.empty()) ++next;
      if (stopping || next >= lines.size()) break;
      if (!startable(next)) {
        cv.wait(lock);
        continue;
      }
      const size_t i = next++;
      const size_t order = started++;
      running[i] = true;
      lock.unlock();
      cv.notify_all();  // the next line may start beside this one
      Line& l = lines[i];
      std::ostringstream out, err;
      Runner r(l.args, client_, out, err, &catalog_);
      r.shareResolvedPaths(&resolvedPaths);
      r.orderFirstRequest(
          [&, order] {
            std::unique_lock<std::mutex> turnLock(mu);
            cv.wait(turnLock, [&] { return turn >= order; });
          },
          [&, order] { passTurn(order); });
      l.code = r.run();
      l.out = out.str();
      l.err = err.str();
      lock.lock();
      // A line that ended before it asked anything gives up its turn once
      // it has it, so that no later line passes it.
      cv.wait(lock, [&] { return turn >= order; });
      if (turn == order) turn = order + 1;
      running[i] = false;
      ran[i] = true;
      if (l.code != EXIT_OK && !args_.keepGoing) stopping = true;
      cv.notify_all();
    }
  };
  {
    std::vector<std::thread> workers;
    {
      host::StopSignalsBlocked blocked;
      for (int w = 1; w < host::REQUESTS_IN_FLIGHT; ++w) workers.emplace_back(worker);
    }
    worker();
    for (std::thread& t : workers) t.join();
  }

  const Line* stopLine = nullptr;
  std::string ranBeside;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (!ran[i]) continue;
    out_ << l.out;
    err_ << located(l.err, fileName + ":" + std::to_string(l.number));
    if (stopLine != nullptr) ranBeside += (ranBeside.empty() ? "" : ", ") + std::to_string(l.number);
    if (l.code != EXIT_OK) {
      lineFailed(l);
      if (!args_.keepGoing && stopLine == nullptr) stopLine = &l;
    }
  }
  if (stopLine != nullptr) {
    err_ << "vynctl: stopped at line " << stopLine->number << " of " << fileName << ": " << stopLine->text << "\n";
    if (!ranBeside.empty()) err_ << "vynctl: line(s) " << ranBeside << " ran beside it, as shown above\n";
  }
  if (failures > 0 && args_.keepGoing) {
    err_ << "vynctl: " << failures << " line" << (failures == 1 ? "" : "s") << " of " << fileName << " failed\n";
  }
  return firstCode;
}

}  // namespace vynctl::detail
