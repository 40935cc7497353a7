// PAC scripts run by Windows' own evaluator: the autoproxy functions of
// jsproxy.dll, which take the script's text (WinHTTP's evaluator takes only
// a URL and would fetch the script again, without our limits). Loaded at
// run time: a system without them gives a clear error, not a missing DLL at
// start-up.

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>

#include "proxydetect/detection.h"

namespace proxydetect {

namespace {

struct ScriptBuffer {  // AUTO_PROXY_SCRIPT_BUFFER
  DWORD dwStructSize;
  LPSTR lpszScriptBuffer;
  DWORD dwScriptBufferSize;
};

using InitializeFunction = BOOL(WINAPI*)(DWORD, LPSTR, LPSTR, void*, ScriptBuffer*);
using GetProxyFunction = BOOL(WINAPI*)(LPCSTR, DWORD, LPSTR, DWORD, LPSTR*, LPDWORD);
using DeinitializeFunction = BOOL(WINAPI*)(LPSTR, DWORD);

struct Engine {
  InitializeFunction initialize = nullptr;
  GetProxyFunction getProxy = nullptr;
  DeinitializeFunction deinitialize = nullptr;
  bool ready() const { return initialize != nullptr && getProxy != nullptr && deinitialize != nullptr; }
};

template <class Function>
Function lookUp(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

const Engine& engine() {
  static const Engine loaded = [] {
    Engine found;
    HMODULE library = LoadLibraryExW(L"jsproxy.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return found;
    found.initialize = lookUp<InitializeFunction>(library, "InternetInitializeAutoProxyDll");
    found.getProxy = lookUp<GetProxyFunction>(library, "InternetGetProxyInfo");
    found.deinitialize = lookUp<DeinitializeFunction>(library, "InternetDeInitializeAutoProxyDll");
    return found;
  }();
  return loaded;
}

std::string systemMessage(DWORD code) {
  return "system error " + std::to_string(code);
}

}  // namespace

PacEvaluation evaluatePac(const std::string& script, const std::string& url, const std::string& host) {
  // The autoproxy functions keep one script for the process: one evaluation
  // at a time.
  static std::mutex engineLock;
  std::lock_guard guard(engineLock);

  PacEvaluation evaluation;
  const Engine& pac = engine();
  if (!pac.ready()) {
    evaluation.loadError = "cannot start the PAC engine (jsproxy.dll)";
    return evaluation;
  }
  // The script's answer as text whatever the function returns (undefined,
  // null, a number): the engine reads it as a string unchecked, and some
  // versions crash on anything else.
  std::string text = script +
                     "\n;(function (find) { FindProxyForURL = function (url, host) {"
                     " var answer = find(url, host); return answer == null ? '' : String(answer); }; })"
                     "(FindProxyForURL);\n";
  ScriptBuffer buffer{sizeof(ScriptBuffer), text.data(), static_cast<DWORD>(text.size())};
  if (!pac.initialize(1, nullptr, nullptr, nullptr, &buffer)) {
    evaluation.loadError = "the script does not parse (" + systemMessage(GetLastError()) + ")";
    return evaluation;
  }
  std::string hostName = host;
  LPSTR answer = nullptr;
  DWORD answerLength = 0;
  if (pac.getProxy(url.c_str(), static_cast<DWORD>(url.size()), hostName.data(), static_cast<DWORD>(hostName.size()),
                   &answer, &answerLength) &&
      answer != nullptr) {
    evaluation.answer.assign(answer, strnlen(answer, answerLength));
  } else {
    evaluation.callError = "FindProxyForURL failed (" + systemMessage(GetLastError()) + ")";
  }
  if (answer != nullptr) GlobalFree(answer);
  pac.deinitialize(nullptr, 0);
  return evaluation;
}

}  // namespace proxydetect
