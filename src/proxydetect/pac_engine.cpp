// PAC scripts run by duktape, built into the program with the same settings
// on every platform. Each evaluation has a fresh engine of its own, with a
// bound on its memory and on the time each of loading the script and
// calling FindProxyForURL may take.
//
// duktape reports errors by longjmp: the functions it calls back (the
// protected steps and the PAC functions written in C++) keep no object with
// a destructor alive across a call into it.

#include <duktape.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "proxydetect/detection.h"
#include "proxydetect/pac_engine.h"

namespace proxydetect {

namespace {

using Clock = std::chrono::steady_clock;

// What one engine may still use. Every block carries its size in front, so
// the allocator knows how much a reallocation or a release gives back.
struct Budget {
  std::size_t memoryLimit;
  std::size_t memoryUsed = 0;
  bool memoryRefused = false;
  Clock::time_point deadline{};
  bool outOfTime = false;
};

using BlockHeader = std::max_align_t;

std::size_t& blockSize(void* block) { return *static_cast<std::size_t*>(block); }

void* allocate(void* udata, duk_size_t size) {
  auto& budget = *static_cast<Budget*>(udata);
  if (size > budget.memoryLimit - budget.memoryUsed) {
    budget.memoryRefused = true;
    return nullptr;
  }
  void* block = std::malloc(sizeof(BlockHeader) + size);
  if (block == nullptr) return nullptr;
  blockSize(block) = size;
  budget.memoryUsed += size;
  return static_cast<BlockHeader*>(block) + 1;
}

void release(void* udata, void* pointer) {
  if (pointer == nullptr) return;
  auto& budget = *static_cast<Budget*>(udata);
  void* block = static_cast<BlockHeader*>(pointer) - 1;
  budget.memoryUsed -= blockSize(block);
  std::free(block);
}

void* reallocate(void* udata, void* pointer, duk_size_t size) {
  if (pointer == nullptr) return allocate(udata, size);
  if (size == 0) {
    release(udata, pointer);
    return nullptr;
  }
  auto& budget = *static_cast<Budget*>(udata);
  void* block = static_cast<BlockHeader*>(pointer) - 1;
  const std::size_t old = blockSize(block);
  if (size > old && size - old > budget.memoryLimit - budget.memoryUsed) {
    budget.memoryRefused = true;
    return nullptr;
  }
  void* moved = std::realloc(block, sizeof(BlockHeader) + size);
  if (moved == nullptr) return nullptr;
  budget.memoryUsed = budget.memoryUsed - old + size;
  blockSize(moved) = size;
  return static_cast<BlockHeader*>(moved) + 1;
}

// Every call into the engine is a protected one; this is its last resort.
[[noreturn]] void engineFailed(void*, const char* message) {
  std::fprintf(stderr, "PAC engine failed: %s\n", message ? message : "");
  std::abort();
}

Budget& budgetOf(duk_context* context) {
  duk_memory_functions functions;
  duk_get_memory_functions(context, &functions);
  return *static_cast<Budget*>(functions.udata);
}

// Past the time no lookup starts: one that hangs is left behind, and a
// script calling in a loop would leave one per call until the engine next
// looks at the clock. The error ends the step as running out of time does.
void endIfOutOfTime(duk_context* context) {
  Budget& budget = budgetOf(context);
  if (!budget.outOfTime && Clock::now() >= budget.deadline) budget.outOfTime = true;
  if (budget.outOfTime) (void)duk_range_error(context, "out of time");
}

// dnsResolve(host): the first IPv4 address of host, or null.
duk_ret_t dnsResolve(duk_context* context) {
  endIfOutOfTime(context);
  if (duk_is_null_or_undefined(context, 0)) {
    duk_push_null(context);
    return 1;
  }
  duk_size_t length = 0;
  const char* name = duk_to_lstring(context, 0, &length);
  char address[16] = "";
  try {
    if (auto found = resolveIPv4(std::string(name, length), budgetOf(context).deadline)) {
      std::snprintf(address, sizeof address, "%s", found->c_str());
    }
  } catch (...) {
    address[0] = '\0';  // no memory for the name: no address
  }
  if (address[0] == '\0') {
    duk_push_null(context);
  } else {
    duk_push_string(context, address);
  }
  return 1;
}

// myIpAddress(): this machine's IPv4 address.
duk_ret_t myIpAddress(duk_context* context) {
  endIfOutOfTime(context);
  char address[16] = "127.0.0.1";
  try {
    std::snprintf(address, sizeof address, "%s", myIPv4Address(budgetOf(context).deadline).c_str());
  } catch (...) {
    // no memory to ask with: the loopback address stays
  }
  duk_push_string(context, address);
  return 1;
}

struct Text {
  const char* data;
  duk_size_t size;
};

// The PAC functions, then the script, run as a program in the global scope.
duk_ret_t loadFunctions(duk_context* context, void*) {
  duk_push_c_function(context, dnsResolve, 1);
  duk_put_global_string(context, "dnsResolve");
  duk_push_c_function(context, myIpAddress, 0);
  duk_put_global_string(context, "myIpAddress");
  const std::string_view functions = pacFunctionsScript();
  duk_eval_lstring_noresult(context, functions.data(), functions.size());
  return 0;
}

duk_ret_t loadScript(duk_context* context, void* udata) {
  const auto& script = *static_cast<const Text*>(udata);
  duk_push_string(context, "PAC script");
  duk_compile_lstring_filename(context, 0, script.data, script.size);
  duk_call(context, 0);
  return 0;
}

struct Call {
  Text url;
  Text host;
  bool defined = false;
};

// FindProxyForURL(url, host) as text: no answer (undefined, null) is an
// empty one, anything else is made a string.
duk_ret_t callFindProxy(duk_context* context, void* udata) {
  auto& call = *static_cast<Call*>(udata);
  call.defined = duk_get_global_string(context, "FindProxyForURL") && duk_is_function(context, -1);
  if (!call.defined) return 0;
  duk_push_lstring(context, call.url.data, call.url.size);
  duk_push_lstring(context, call.host.data, call.host.size);
  duk_call(context, 2);
  if (duk_is_null_or_undefined(context, -1)) {
    duk_pop(context);
    duk_push_string(context, "");
  }
  duk_to_string(context, -1);
  return 1;
}

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

class Engine {
 public:
  explicit Engine(const PacLimits& limits)
      : limits_(limits),
        budget_{.memoryLimit = limits.memory},
        context_(duk_create_heap(allocate, reallocate, release, &budget_, engineFailed)) {}
  ~Engine() {
    if (context_ != nullptr) duk_destroy_heap(context_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool started() const { return context_ != nullptr; }

  // Runs one protected step within the time limit; its error as text. Its
  // one result, or its error, is left on the stack.
  common::Error run(duk_safe_call_function step, void* udata, const std::string& runner) {
    budget_.deadline = Clock::now() + limits_.time;
    budget_.outOfTime = false;
    budget_.memoryRefused = false;
    if (duk_safe_call(context_, step, udata, 0, 1) == DUK_EXEC_SUCCESS) return common::NoError;
    // Past the deadline or the memory, ours says more than the error's own
    // text; that text may run script, which then meets the same bounds.
    std::string text;
    if (!budget_.outOfTime && !budget_.memoryRefused) text = duk_safe_to_string(context_, -1);
    if (budget_.outOfTime) return runner + " ran for more than " + describe(limits_.time);
    if (budget_.memoryRefused) return runner + " needed more than " + std::to_string(limits_.memory >> 20) + " MiB";
    return text;
  }

  std::string text(duk_idx_t index) {
    duk_size_t length = 0;
    const char* value = duk_get_lstring(context_, index, &length);
    return value == nullptr ? std::string() : std::string(value, length);
  }

 private:
  PacLimits limits_;
  Budget budget_;
  duk_context* context_;
};

PacEvaluation evaluateInEngine(const std::string& script, const std::string& url, const std::string& host,
                               const PacLimits& limits, std::atomic<bool>& loaded) {
  PacEvaluation evaluation;
  Engine engine(limits);
  if (!engine.started()) {
    evaluation.loadError = "cannot start the PAC engine";
    return evaluation;
  }
  if (auto error = engine.run(loadFunctions, nullptr, "the PAC functions")) {
    evaluation.loadError = "cannot start the PAC engine (" + *error + ")";
    return evaluation;
  }
  Text source{script.data(), script.size()};
  if (auto error = engine.run(loadScript, &source, "the script")) {
    evaluation.loadError = *error;
    return evaluation;
  }
  loaded = true;
  Call call{{url.data(), url.size()}, {host.data(), host.size()}};
  if (auto error = engine.run(callFindProxy, &call, "FindProxyForURL")) {
    evaluation.callError = *error;
  } else if (!call.defined) {
    evaluation.callError = "the script defines no function FindProxyForURL";
  } else {
    evaluation.answer = engine.text(-1);
  }
  return evaluation;
}

}  // namespace

PacEvaluation evaluatePac(const std::string& script, const std::string& url, const std::string& host,
                          const PacLimits& limits) {
  // The engine stops a script at its time, but only between instructions,
  // and one instruction can take long (a search through a huge string). So
  // the evaluation runs on a thread of its own, and one that overruns its
  // time by far is left running there; the caller ends the process on that
  // failure.
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::packaged_task<PacEvaluation()>>(
      [=] { return evaluateInEngine(script, url, host, limits, *loaded); });
  auto result = running->get_future();
  std::thread worker([running] { (*running)(); });
  if (result.wait_for(2 * limits.time + std::chrono::seconds(1)) == std::future_status::ready) {
    worker.join();
    return result.get();
  }
  worker.detach();
  PacEvaluation overran;
  (*loaded ? overran.callError : overran.loadError) =
      std::string(*loaded ? "FindProxyForURL" : "the script") + " ran for more than " + describe(limits.time);
  return overran;
}

}  // namespace proxydetect

extern "C" duk_bool_t proxydetect_pac_out_of_time(void* udata) {
  auto& budget = *static_cast<proxydetect::Budget*>(udata);
  if (!budget.outOfTime && proxydetect::Clock::now() >= budget.deadline) budget.outOfTime = true;
  return budget.outOfTime;
}
