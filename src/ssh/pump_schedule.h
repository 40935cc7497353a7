#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "ssh/channel_pump.h"
#include "ssh/socket_io.h"

namespace reversessh {

// The pumps of one session, stepped only when they have something to do,
// so that a round costs what moves rather than what is open: a pump is
// queued when libssh's callbacks bring its channel news, when a wait finds
// its socket ready, when the peer's window opens for bytes it holds, or
// when its silent bound runs out. The queue is served in turn, a quantum
// per pump each pass; one that could move more goes to the back.
//
// Callbacks run inside libssh calls, a pump's own Step included: the queue
// is a list of entries, never walked with an iterator across a step.
class PumpSchedule {
 public:
  using Clock = ChannelPump::Clock;

  // The pumps' sockets are watched there, each with its entry as owner.
  explicit PumpSchedule(SocketWatch& watch) : watch_(watch) {}
  ~PumpSchedule() { Clear(); }
  PumpSchedule(const PumpSchedule&) = delete;
  PumpSchedule& operator=(const PumpSchedule&) = delete;

  // Takes the pump and steps it in the next pass.
  void Add(std::unique_ptr<ChannelPump> pump);
  // What a wait found for a socket whose owner is one of the entries.
  void SocketReady(void* owner, SocketEventBits found);
  // The in-process stream of the entry that owns it has news.
  void StreamNews(void* owner);
  // One pass over what is queued now; drops the pumps that finished.
  void Run(Clock::time_point now);
  // Something is queued: the next wait should not wait.
  bool HasWork() const { return !ready_.empty(); }
  // The earliest silent bound among the pumps.
  std::optional<Clock::time_point> NextDeadline() const;
  std::size_t Size() const { return entries_.size(); }
  // Drops (closes) every pump.
  void Clear();

  // Steps per pump and pass: one chunk each way, so that 64 downloads
  // through one session share it evenly.
  static constexpr int kQuantumRounds = 1;

 private:
  struct Entry {
    std::unique_ptr<ChannelPump> pump;
    std::list<Entry>::iterator self;
    SocketHandle watchedSocket = kNoSocket;
    bool queued = false;
    bool timed = false;       // in timed_
    bool windowWait = false;  // in windowWait_
  };

  void enqueue(Entry& entry);
  void step(Entry& entry);
  void watch(Entry& entry);
  void drop(Entry& entry);

  SocketWatch& watch_;
  std::list<Entry> entries_;
  std::deque<Entry*> ready_;
  std::vector<Entry*> timed_;       // those with a silent bound running
  std::vector<Entry*> windowWait_;  // those whose bytes wait for the peer's window
};

}  // namespace reversessh
