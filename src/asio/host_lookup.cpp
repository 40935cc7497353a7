#include "asio/host_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::mutex lookupFunctionLock;
LookupFunction& lookupFunction() {
  static LookupFunction* current = new LookupFunction(systemLookup);
  return *current;
}

LookupFunction currentLookupFunction() {
  std::lock_guard guard(lookupFunctionLock);
  return lookupFunction();
}

// What a lookup thread shares with its waiter. The thread holds nothing of
// the event loop, so it may outlive it: the waiter withdraws `deliver` when
// it stops waiting, and the thread then drops its answer.
struct Mailbox {
  std::mutex lock;
  std::function<void(LookupResult)> deliver;
};

// The waiting side, on a strand of its own: the answer is posted there.
struct Waiter {
  template <class Executor>
  explicit Waiter(const Executor& strand) : ready(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ready;  // cancelled when the answer is in
  std::optional<LookupResult> result;
};

struct Withdraw {
  Mailbox& mailbox;
  ~Withdraw() {
    std::lock_guard guard(mailbox.lock);
    mailbox.deliver = nullptr;
  }
};

asio::awaitable<LookupResult> awaitLookupThread(std::string host, std::string port, LookupFlags flags) {
  auto strand = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(strand);
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->deliver = [strand, waiter](LookupResult result) {
    asio::post(strand, [waiter, result = std::move(result)]() mutable {
      waiter->result = std::move(result);
      waiter->ready.cancel();
    });
  };
  Withdraw withdraw{*mailbox};
  try {
    std::thread([mailbox, lookup = currentLookupFunction(), host = std::move(host), port = std::move(port), flags] {
      LookupResult result = lookup(host, port, flags);
      std::lock_guard guard(mailbox->lock);
      if (mailbox->deliver) mailbox->deliver(std::move(result));
      mailbox->deliver = nullptr;
    }).detach();
  } catch (const std::system_error& failure) {
    co_return LookupResult{error_code(failure.code()), {}};
  }
  while (!waiter->result) {
    co_await waiter->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter->result) break;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return LookupResult{asio::error::operation_aborted, {}};
  }
  co_return std::move(*waiter->result);
}

}  // namespace

LookupResult systemLookup(const std::string& host, const std::string& port, LookupFlags flags) {
  // A blocking resolve runs getaddrinfo on this thread; the context is only
  // what the resolver object needs to exist.
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  LookupResult out;
  out.endpoints = resolver.resolve(host, port, flags, out.error);
  return out;
}

LookupFunction replaceLookupFunction(LookupFunction lookup) {
  std::lock_guard guard(lookupFunctionLock);
  return std::exchange(lookupFunction(), std::move(lookup));
}

asio::awaitable<LookupResult> lookupHost(std::string host, std::string port, LookupFlags flags) {
  error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) co_return systemLookup(host, port, flags | asio::ip::resolver_base::numeric_host);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, awaitLookupThread(std::move(host), std::move(port), flags), asio::use_awaitable);
}

}  // namespace net
