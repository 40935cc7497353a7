/*
 * Moves bytes between a serving loop and an Asio loop through two bounded rings, kept in one
 * StreamState that both ends share under its lock. A call looks at the state and changes it under
 * that lock, then wakes the other side after releasing it: LoopEnd has serviceFar run on the far
 * executor, directly or through a FarServiceBatch, and the Asio side puts the stream into its
 * StreamNews. A side that can't go on leaves its mark under the same lock, loopWaits for the loop
 * and a stored handler for the Asio side, so no change slips in between the look and the wait.
 */
#include "asio/inprocess_stream.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <utility>

#include "asio/inprocess_ring.h"

namespace net {

namespace detail {

// Queued service and untaken news hold shared pointers to this state, so it can outlive both ends.
// The lock is not recursive, and handlers may start new operations on the stream, so they run only
// once it is released.
struct StreamState : std::enable_shared_from_this<StreamState> {
  using Result = std::pair<error_code, std::size_t>;

  std::mutex lock;
  Ring toFar;
  Ring toLoop;
  bool loopShut = false;   // the loop's end of stream sent
  bool farShut = false;    // the far side's end of stream sent
  bool loopClosed = false;
  bool farClosed = false;
  bool loopReset = false;  // closed by the loop with bytes unread: a reset for the far side
  bool farReset = false;   // the same from the far side
  bool loopWaits = false;  // the loop found nothing to do and wants news
  // Weak, because StreamNews::told_ holds strong pointers to states: a strong one back would keep
  // both alive in a cycle.
  std::weak_ptr<StreamNews> news;
  bool inNews = false;     // under the news' lock
  void* owner = nullptr;   // the loop's thread only

  // The far side's operations under way.
  asio::any_io_executor farExecutor;
  // Set from the moment service is asked for until serviceFar starts, so several changes by the
  // loop in between cost one task.
  bool serviceQueued = false;
  struct Read {
    asio::mutable_buffer buffer;
    StreamHandler handler;
  };
  // The vector holds only pointers and sizes; the bytes stay in the caller's memory, which must
  // remain valid until the handler runs.
  struct Write {
    std::vector<asio::const_buffer> buffers;
    StreamHandler handler;
  };
  // There is one slot for each kind of operation. A second read started while one is pending would
  // replace it, and the first handler would be lost, so callers keep to one at a time.
  std::optional<Read> read;
  std::optional<Write> write;
  // Optional: Asio 1.81's handler type cannot be move-assigned.
  std::optional<WaitHandler> waitRead;
  std::optional<WaitHandler> waitWrite;
  std::optional<WaitHandler> waitError;

  // --- under the lock

  std::optional<Result> tryRead(asio::mutable_buffer buffer) {
    // The order decides what the reader sees: a reset hides bytes still buffered, while an end of
    // stream is reported only after the last buffered byte was read. No value means the read has
    // to wait.
    if (loopReset) return Result{asio::error::connection_reset, 0};
    if (toFar.size() > 0) {
      const std::size_t n = toFar.take(static_cast<char*>(buffer.data()), buffer.size());
      return Result{{}, n};
    }
    if (loopShut || loopClosed) return Result{asio::error::eof, 0};
    return std::nullopt;
  }
  std::optional<Result> tryWrite(const std::vector<asio::const_buffer>& buffers) {
    if (loopReset) return Result{asio::error::connection_reset, 0};
    if (loopClosed || farShut) return Result{asio::error::broken_pipe, 0};
    std::size_t n = 0;
    for (const auto& piece : buffers) {
      const std::size_t put = toLoop.put(static_cast<const char*>(piece.data()), piece.size());
      n += put;
      // A short put means the ring is full. With room for 100 bytes and pieces of 60 and 80, the
      // puts take 60 and 40, and the write completes with 100; the caller sends the other 40
      // again.
      if (put < piece.size()) break;
    }
    if (n == 0) return std::nullopt;
    return Result{{}, n};
  }
  // True in just the cases where tryRead gives a result, so a read after a completed wait_read
  // does not block unless something else took the bytes first.
  bool readable() const { return loopReset || toFar.size() > 0 || loopShut || loopClosed; }
  bool writable() const { return loopClosed || toLoop.room() > 0; }
  bool farWaits() const { return read || write || waitRead || waitWrite || waitError; }

  // The loop waited for what the far side just did: it is told.
  bool takeLoopWait() { return std::exchange(loopWaits, false) && !loopClosed; }
  // The far side waits for what the loop just did: it is served on its loop.
  bool takeFarService() {
    // Without an executor no socket has been made of the far end yet. Nothing is lost by not
    // serving it: the bytes and flags stay in the state, and the first operation looks at them.
    if (!farExecutor || !farWaits() || serviceQueued) return false;
    serviceQueued = true;
    return true;
  }

  // --- without the lock

  void tellLoop() {
    if (auto told = news.lock()) told->tell(shared_from_this());
  }
  void serveFar() {
    // The batch needs no check for duplicates: serviceQueued stays set until the service runs, so
    // a stream is not gathered twice meanwhile.
    if (auto* batch = FarServiceBatch::current()) {
      batch->gathered_.push_back(shared_from_this());
      return;
    }
    asio::post(farExecutor, [self = shared_from_this()] { self->serviceFar(); });
  }

  // On the far side's loop: completes what can complete now.
  void serviceFar() {
    std::optional<std::pair<StreamHandler, Result>> readDone;
    std::optional<std::pair<StreamHandler, Result>> writeDone;
    std::optional<WaitHandler> readyRead;
    std::optional<WaitHandler> readyWrite;
    std::optional<WaitHandler> readyError;
    bool tell = false;
    {
      std::lock_guard guard(lock);
      // Cleared before looking at the state and under the same lock, so whatever the loop does
      // after this pass queues a new one.
      serviceQueued = false;
      if (read) {
        if (auto result = tryRead(read->buffer)) {
          readDone.emplace(std::move(read->handler), *result);
          read.reset();
        }
      }
      if (write) {
        if (auto result = tryWrite(write->buffers)) {
          writeDone.emplace(std::move(write->handler), *result);
          write.reset();
        }
      }
      // Waits are tested after the read and write above have moved their bytes: a read that just
      // emptied the ring leaves waitRead pending.
      if (waitRead && readable()) readyRead.swap(waitRead);
      if (waitWrite && writable()) readyWrite.swap(waitWrite);
      if (waitError && loopClosed) readyError.swap(waitError);
      // takeLoopWait clears the flag, so it is asked only when an operation completed; otherwise
      // the loop's wish for news would be used up for nothing.
      tell = (readDone || writeDone) && takeLoopWait();
    }
    if (tell) tellLoop();
    if (readDone) complete(std::move(readDone->first), readDone->second);
    if (writeDone) complete(std::move(writeDone->first), writeDone->second);
    for (auto* ready : {&readyRead, &readyWrite, &readyError}) {
      if (*ready) completeWait(std::move(**ready), {});
    }
  }

  // On the far side's loop, where its handlers run (as an Asio socket's do).
  static void complete(StreamHandler handler, Result result) {
    // The slot's callback names a kind of operation, not a single one. Left in place, a late
    // cancellation could end the next read or write that the handler starts.
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(result.first, result.second);
  }
  static void completeWait(WaitHandler handler, error_code ec) {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  }

  // An operation under way, as its cancellation names it.
  enum class Pending { read, write, waitRead, waitWrite, waitError };
  // A cancellation the handler's slot may bring (an awaitable operator
  // cancels the branch that lost) ends that operation alone.
  template <class Handler>
  void cancelledBy(Handler& handler, Pending which) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    // A weak pointer, so that a slot living longer than the stream does not keep its buffers.
    slot.assign([weak = weak_from_this(), which](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancelOne(which);
    });
  }
  void cancelOne(Pending which) {
    std::optional<StreamHandler> stream;
    std::optional<WaitHandler> wait;
    {
      std::lock_guard guard(lock);
      switch (which) {
        case Pending::read:
          // Service and cancellation both move the handler out under the lock, so whichever comes
          // first completes it, and the other finds the slot empty and does nothing.
          if (read) stream.emplace(std::move(read->handler));
          read.reset();
          break;
        case Pending::write:
          if (write) stream.emplace(std::move(write->handler));
          write.reset();
          break;
        case Pending::waitRead:
          wait.swap(waitRead);
          break;
        case Pending::waitWrite:
          wait.swap(waitWrite);
          break;
        case Pending::waitError:
          wait.swap(waitError);
          break;
      }
    }
    if (stream) postCompletion(std::move(*stream), {asio::error::operation_aborted, 0});
    if (wait) postWait(std::move(*wait), asio::error::operation_aborted);
  }
  // From an initiating function: never inline.
  void postCompletion(StreamHandler handler, Result result) {
    asio::post(farExecutor, [handler = std::move(handler), result]() mutable { complete(std::move(handler), result); });
  }
  void postWait(WaitHandler handler, error_code ec) {
    asio::post(farExecutor, [handler = std::move(handler), ec]() mutable { completeWait(std::move(handler), ec); });
  }

  // The far side's close, with or without a socket made of it.
  void closeFar() {
    bool tell = false;
    {
      std::lock_guard guard(lock);
      if (farClosed) return;
      farClosed = true;
      // Taken before the ring is cleared, as the count of unread bytes is what makes this a reset.
      // toLoop is left alone: after a plain close the loop still reads what was written, and bytes
      // it has peeked at stay in place.
      farReset = toFar.size() > 0;
      toFar.clear();
      // The loop is told even if it was not waiting, since a hang-up matters to an idle stream
      // too.
      tell = !loopClosed;
      loopWaits = false;
    }
    if (tell) tellLoop();
  }
};

}  // namespace detail

FarServiceBatch*& FarServiceBatch::current() {
  thread_local FarServiceBatch* batch = nullptr;
  return batch;
}

// Batches on a thread nest like the scopes they live in: the inner one gathers until it ends, then
// the outer one takes over again, so they must end in reverse order.
FarServiceBatch::FarServiceBatch() : outer_(std::exchange(current(), this)) {}

FarServiceBatch::~FarServiceBatch() {
  Post();
  current() = outer_;
}

void FarServiceBatch::Post() {
  auto gathered = std::exchange(gathered_, {});
  // A session's streams sit on a few loops: group them by a linear look.
  while (!gathered.empty()) {
    // A copy, because the predicate below moves the front state out of the list. That first state
    // matches its own executor, so each round removes at least one entry and the loop ends.
    const asio::any_io_executor executor = gathered.front()->farExecutor;
    std::vector<std::shared_ptr<detail::StreamState>> same;
    std::erase_if(gathered, [&](auto& state) {
      if (state->farExecutor != executor) return false;
      same.push_back(std::move(state));
      return true;
    });
    asio::post(executor, [same = std::move(same)] {
      for (const auto& state : same) state->serviceFar();
    });
  }
}

// --- StreamNews

void StreamNews::tell(std::shared_ptr<detail::StreamState> state) {
  bool raise = false;
  {
    std::lock_guard guard(lock_);
    // A stream is listed once however often it changes. Five changes on two streams between two
    // Take calls give two entries and one raise.
    if (!state->inNews) {
      state->inNews = true;
      told_.push_back(std::move(state));
    }
    raise = !std::exchange(raised_, true);
  }
  // Called after the lock is released, so a raise that leads straight to Take does not block on
  // it.
  if (raise && raise_) raise_();
}

std::vector<void*> StreamNews::Take() {
  std::vector<std::shared_ptr<detail::StreamState>> told;
  {
    std::lock_guard guard(lock_);
    told.swap(told_);
    // Reset together with the swap: news told after this point goes into the new list and raises
    // the handle again, so none is left without a wake-up.
    raised_ = false;
    for (auto& state : told) state->inNews = false;
  }
  std::vector<void*> owners;
  owners.reserve(told.size());
  // loopClosed and owner are written on this thread alone.
  for (auto& state : told) {
    // A stream closed after its news was queued is skipped, since its owner may be gone by now.
    if (!state->loopClosed && state->owner != nullptr) owners.push_back(state->owner);
  }
  return owners;
}

std::pair<LoopEnd, FarEnd> makeInProcessStream(const std::shared_ptr<StreamNews>& news) {
  auto state = std::make_shared<detail::StreamState>();
  state->news = news;
  return {LoopEnd(state), FarEnd(state)};
}

// --- LoopEnd

LoopEnd& LoopEnd::operator=(LoopEnd&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Take passes over streams without an owner and forgets their news, so set it before the loop
// relies on being told.
void LoopEnd::SetOwner(void* owner) {
  if (state_) state_->owner = owner;
}

LoopEnd::Transfer LoopEnd::Send(const char* data, std::size_t size) {
  if (!state_) return {Transfer::Failed};
  Transfer outcome{Transfer::WouldBlock};
  bool serve = false;
  {
    std::lock_guard guard(state_->lock);
    if (state_->farClosed || state_->loopShut) {
      outcome = {Transfer::Failed};
    } else if (const std::size_t n = state_->toFar.put(data, size); n > 0) {
      outcome = {Transfer::Moved, n};
      serve = state_->takeFarService();
    }
    if (outcome.outcome == Transfer::WouldBlock || (outcome.outcome == Transfer::Moved && outcome.bytes < size)) {
      // A partial send counts as waiting too: with room for 100 bytes, a Send of 300 returns Moved
      // with 100, and the loop is told once the far side has read some.
      state_->loopWaits = true;
    }
  }
  if (serve) state_->serveFar();
  return outcome;
}

LoopEnd::Transfer LoopEnd::Receive(char* buffer, std::size_t size) {
  if (!state_) return {Transfer::Failed};
  Transfer outcome{Transfer::WouldBlock};
  bool serve = false;
  {
    std::lock_guard guard(state_->lock);
    if (state_->farReset) {
      outcome = {Transfer::Failed};
    } else if (state_->toLoop.size() > 0) {
      outcome = {Transfer::Moved, state_->toLoop.take(buffer, size)};
      serve = state_->takeFarService();
    } else if (state_->farShut || state_->farClosed) {
      outcome = {Transfer::Ended};
    } else {
      // Only an empty look asks for news, so after Moved the loop must call again until
      // WouldBlock, or later bytes may come without a wake-up.
      state_->loopWaits = true;
    }
  }
  if (serve) state_->serveFar();
  return outcome;
}

LoopEnd::Transfer LoopEnd::Peek(const char*& data) {
  if (!state_) return {Transfer::Failed};
  std::lock_guard guard(state_->lock);
  if (state_->farReset) return {Transfer::Failed};
  if (state_->toLoop.size() > 0) {
    // Only the part up to the end of the ring comes back. With the head at 262000 of 262144 and
    // 1000 bytes held, this gives 144; after Consume(144) the next Peek gives the other 856.
    const auto [first, size] = state_->toLoop.first();
    data = first;
    return {Transfer::Moved, size};
  }
  if (state_->farShut || state_->farClosed) return {Transfer::Ended};
  state_->loopWaits = true;
  return {Transfer::WouldBlock};
}

void LoopEnd::Consume(std::size_t n) {
  if (!state_ || n == 0) return;
  bool serve = false;
  {
    std::lock_guard guard(state_->lock);
    // Emptying the ring gives its buffer back to the spares, so a pointer from Peek is no longer
    // valid after this.
    state_->toLoop.drop(n);
    serve = state_->takeFarService();
  }
  if (serve) state_->serveFar();
}

void LoopEnd::ShutdownSend() {
  if (!state_) return;
  bool serve = false;
  {
    std::lock_guard guard(state_->lock);
    state_->loopShut = true;
    serve = state_->takeFarService();
  }
  if (serve) state_->serveFar();
}

bool LoopEnd::OtherSideGone() const {
  if (!state_) return true;
  std::lock_guard guard(state_->lock);
  return state_->farClosed;
}

void LoopEnd::Close() {
  if (!state_) return;
  bool serve = false;
  {
    std::lock_guard guard(state_->lock);
    state_->loopClosed = true;
    // Measured before the clear, which would hide the unread bytes. toFar is kept, so after a
    // close without a reset the far side reads what was sent and then an end of stream.
    state_->loopReset = state_->toLoop.size() > 0;
    state_->toLoop.clear();
    serve = state_->takeFarService();
  }
  if (serve) state_->serveFar();
  state_.reset();
}

// --- FarEnd

FarEnd::~FarEnd() {
  if (state_) state_->closeFar();
}

// --- InProcessSocket

InProcessSocket::InProcessSocket(const executor_type& executor, FarEnd end) : executor_(executor), state_(end.Take()) {
  if (!state_) return;
  std::lock_guard guard(state_->lock);
  // From here on the loop can queue service for this stream; it is set under the lock because
  // takeFarService reads it from the loop's thread.
  state_->farExecutor = executor_;
}

InProcessSocket& InProcessSocket::operator=(InProcessSocket&& other) noexcept {
  if (this != &other) {
    error_code ignored;
    close(ignored);
    executor_ = std::move(other.executor_);
    state_ = std::move(other.state_);
  }
  return *this;
}

InProcessSocket::~InProcessSocket() {
  error_code ignored;
  close(ignored);
}

void InProcessSocket::startRead(asio::mutable_buffer buffer, StreamHandler handler) {
  if (!state_) {
    asio::post(executor_, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error::bad_descriptor, 0); });
    return;
  }
  std::optional<detail::StreamState::Result> result;
  bool tell = false;
  {
    std::lock_guard guard(state_->lock);
    if (buffer.size() == 0) {
      // An empty buffer completes at once with no error and 0 bytes, where tryRead on an empty
      // ring would leave it waiting.
      result.emplace();
    } else if ((result = state_->tryRead(buffer))) {
      tell = result->second > 0 && state_->takeLoopWait();
    } else {
      // The slot is read from the handler, so this must come before the handler is moved into the
      // pending read.
      state_->cancelledBy(handler, detail::StreamState::Pending::read);
      state_->read.emplace(detail::StreamState::Read{buffer, std::move(handler)});
    }
  }
  if (tell) state_->tellLoop();
  if (result) state_->postCompletion(std::move(handler), *result);
}

void InProcessSocket::startWrite(std::vector<asio::const_buffer> buffers, StreamHandler handler) {
  if (!state_) {
    asio::post(executor_, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error::bad_descriptor, 0); });
    return;
  }
  std::optional<detail::StreamState::Result> result;
  bool tell = false;
  {
    std::lock_guard guard(state_->lock);
    if (buffers.empty()) {
      result.emplace();
    } else if ((result = state_->tryWrite(buffers))) {
      tell = result->second > 0 && state_->takeLoopWait();
    } else {
      state_->cancelledBy(handler, detail::StreamState::Pending::write);
      state_->write.emplace(detail::StreamState::Write{std::move(buffers), std::move(handler)});
    }
  }
  if (tell) state_->tellLoop();
  if (result) state_->postCompletion(std::move(handler), *result);
}

void InProcessSocket::startWait(asio::socket_base::wait_type what, WaitHandler handler) {
  if (!state_) {
    asio::post(executor_, [handler = std::move(handler)]() mutable { std::move(handler)(asio::error::bad_descriptor); });
    return;
  }
  bool ready = false;
  {
    std::lock_guard guard(state_->lock);
    using Pending = detail::StreamState::Pending;
    const Pending which = what == asio::socket_base::wait_read    ? Pending::waitRead
                          : what == asio::socket_base::wait_write ? Pending::waitWrite
                                                                  : Pending::waitError;
    ready = which == Pending::waitRead ? state_->readable() : which == Pending::waitWrite ? state_->writable()
                                                                                         : state_->loopClosed;
    // Tested and stored under one lock, so the loop either sees the waiting handler or has already
    // made the wait ready.
    if (!ready) {
      state_->cancelledBy(handler, which);
      auto& slot = which == Pending::waitRead    ? state_->waitRead
                   : which == Pending::waitWrite ? state_->waitWrite
                                                 : state_->waitError;
      slot.emplace(std::move(handler));
    }
  }
  if (ready) state_->postWait(std::move(handler), {});
}

std::size_t InProcessSocket::read_some(asio::mutable_buffer buffer, error_code& ec) {
  if (!state_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  std::optional<detail::StreamState::Result> result;
  bool tell = false;
  {
    std::lock_guard guard(state_->lock);
    result = state_->tryRead(buffer);
    tell = result && result->second > 0 && state_->takeLoopWait();
  }
  if (tell) state_->tellLoop();
  if (!result) {
    ec = asio::error::would_block;
    return 0;
  }
  ec = result->first;
  return result->second;
}

void InProcessSocket::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  if (!state_) {
    ec = asio::error::bad_descriptor;
    return;
  }
  // A receiving side shut changes nothing the loop sees, as for TCP.
  if (what == asio::socket_base::shutdown_receive) return;
  bool tell = false;
  {
    std::lock_guard guard(state_->lock);
    if (state_->farShut) return;
    state_->farShut = true;
    tell = !state_->loopClosed;
    // The news sent below answers any wait of the loop, so the flag is dropped to spare it a
    // second wake-up for the same wait.
    state_->loopWaits = false;
  }
  if (tell) state_->tellLoop();
}

void InProcessSocket::cancel(error_code& ec) {
  ec = {};
  if (!state_) return;
  std::optional<detail::StreamState::Read> read;
  std::optional<detail::StreamState::Write> write;
  std::optional<WaitHandler> waits[3];
  {
    std::lock_guard guard(state_->lock);
    read.swap(state_->read);
    write.swap(state_->write);
    waits[0].swap(state_->waitRead);
    waits[1].swap(state_->waitWrite);
    waits[2].swap(state_->waitError);
  }
  if (read) state_->postCompletion(std::move(read->handler), {asio::error::operation_aborted, 0});
  if (write) state_->postCompletion(std::move(write->handler), {asio::error::operation_aborted, 0});
  for (auto& wait : waits) {
    if (wait) state_->postWait(std::move(*wait), asio::error::operation_aborted);
  }
}

void InProcessSocket::close(error_code& ec) {
  ec = {};
  if (!state_) return;
  // Pending handlers are taken out first, since they could no longer be reached through this
  // socket once state_ is reset; they complete later on the executor with operation_aborted.
  cancel(ec);
  state_->closeFar();
  state_.reset();
}

bool InProcessSocket::hungUp() const {
  if (!state_) return true;
  std::lock_guard guard(state_->lock);
  // True only after a full close by the loop; after ShutdownSend alone the reader gets an end of
  // stream but this stays false.
  return state_->loopClosed;
}

}  // namespace net
