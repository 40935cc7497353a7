#include "ssh/pump_schedule.h"

#include <algorithm>

namespace reversessh {

void PumpSchedule::Add(std::unique_ptr<ChannelPump> pump) {
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.self = std::prev(entries_.end());
  entry.pump = std::move(pump);
  entry.pump->OnChannelNews([this, &entry] { enqueue(entry); });
  entry.pump->SetStreamOwner(&entry);
  enqueue(entry);
}

void PumpSchedule::SocketReady(void* owner, SocketEventBits found) {
  Entry& entry = *static_cast<Entry*>(owner);
  entry.pump->SocketReady(found);
  enqueue(entry);
}

void PumpSchedule::StreamNews(void* owner) {
  Entry& entry = *static_cast<Entry*>(owner);
  SocketReady(owner, entry.pump->StreamEvents());
}

void PumpSchedule::enqueue(Entry& entry) {
  if (entry.queued) return;
  entry.queued = true;
  ready_.push_back(&entry);
}

void PumpSchedule::Run(Clock::time_point now) {
  // libssh tells no callback of a window adjustment: the few pumps held
  // back by the window are looked at each pass.
  std::erase_if(windowWait_, [&](Entry* entry) {
    if (entry->pump->WaitsForWindow()) return false;
    entry->windowWait = false;
    enqueue(*entry);
    return true;
  });
  std::erase_if(timed_, [&](Entry* entry) {
    const auto due = entry->pump->Deadline();
    if (due && *due <= now) enqueue(*entry);
    entry->timed = due.has_value();
    return !entry->timed;
  });
  // Those queued during the pass (by callbacks, or to go on) wait for the next.
  for (std::size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
    Entry& entry = *ready_.front();
    ready_.pop_front();
    entry.queued = false;
    step(entry);
  }
}

void PumpSchedule::step(Entry& entry) {
  ChannelPump& pump = *entry.pump;
  if (!pump.Step(kQuantumRounds)) {
    drop(entry);
    return;
  }
  watch(entry);
  if (pump.Runnable()) enqueue(entry);
  if (!entry.windowWait && pump.WaitsForWindow()) {
    entry.windowWait = true;
    windowWait_.push_back(&entry);
  }
  if (!entry.timed && pump.Deadline()) {
    entry.timed = true;
    timed_.push_back(&entry);
  }
}

void PumpSchedule::watch(Entry& entry) {
  const SocketHandle socket = entry.pump->Socket();
  // A socket the pump closed is forgotten before any new one can take its number.
  if (entry.watchedSocket != kNoSocket && entry.watchedSocket != socket) watch_.set(entry.watchedSocket, 0, nullptr);
  entry.watchedSocket = socket;
  if (socket != kNoSocket) watch_.set(socket, entry.pump->SocketEvents(), &entry);
}

void PumpSchedule::drop(Entry& entry) {
  if (entry.watchedSocket != kNoSocket) watch_.set(entry.watchedSocket, 0, nullptr);
  if (entry.queued) std::erase(ready_, &entry);
  if (entry.timed) std::erase(timed_, &entry);
  if (entry.windowWait) std::erase(windowWait_, &entry);
  // Closing the channel may run others' callbacks: this entry is out of
  // every queue by then, and its own callbacks are removed first.
  entries_.erase(entry.self);
}

std::optional<PumpSchedule::Clock::time_point> PumpSchedule::NextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Entry* entry : timed_) {
    if (const auto due = entry->pump->Deadline(); due && (!next || *due < *next)) next = due;
  }
  return next;
}

void PumpSchedule::Clear() {
  while (!entries_.empty()) drop(entries_.front());
}

}  // namespace reversessh
