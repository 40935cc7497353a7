#pragma once

// The process-wide settings of the client: written during start-up on the
// main thread before any other thread exists, and only read afterwards.

#include <chrono>
#include <string>

#include "client/KelvoWaitGroup.h"

namespace CLI {
class App;
}
namespace kelvologging {
class Logger;
}

namespace client {

// The command line: the application and its two commands.
inline CLI::App* app = nullptr;
inline CLI::App* startCommand = nullptr;
inline CLI::App* stopCommand = nullptr;

// One setting per flag.
inline std::string backgroundInfo;
inline std::string uid;
inline std::string cloudUrl;
inline std::string securityToken;
inline bool foreground = false;
inline bool logProxy = false;
inline bool verbose = false;
inline bool skipConnectivity = true;
inline std::string logPath;
inline std::string bridgeProxyIp;
inline std::string bridgeProxyPort;
inline std::string outgoingProxyUrl;
inline std::string outgoingProxyIp;
inline std::string outgoingProxyPort;
inline std::string outgoingProxyUsername;
inline std::string outgoingProxyPassword;
inline std::string statusAddress;
inline std::string reconnectWindow;
inline std::string allowHosts;
inline std::string denyHosts;
// The stop command's: the session whose client alone is ended.
inline std::string stopTunnelId;

// Base URL of the session service: the build setting, or the development
// endpoint when the build leaves it empty; rewritten once by the cloud name.
extern std::string KELVO_SERVER_URL;
extern const std::string VERSION;
// The platform the binary was built for, shown in the start banner; set at
// start-up from buildPlatformName().
extern std::string OS;
std::string buildPlatformName();

// The development endpoint, used when the build names no service. Only in
// such a build, VANTREL_DEV_SERVICE_URL in the environment replaces it, so
// tests can run the dev cloud on a free port.
std::string developmentServerUrl();

// How long a channel whose node session dropped keeps reconnecting; 0: the
// fixed retry budget alone. Set from reconnectWindow at start-up.
inline std::chrono::milliseconds _reconnectWindow{0};

// Port of the internal bridging proxy; 0 when a bridge proxy IP is given.
inline int _defaultProxyPort = 0;
inline std::string _instanceUid;
inline std::string _successFile;
inline std::string _errorFile;
inline kelvologging::Logger* _log = nullptr;

// The main thread waits on it for the life of the process.
inline KelvoWaitGroup _wg{true};
// One slot per channel during the launch wave.
inline KelvoWaitGroup _tunnelsWaitGroup;

}  // namespace client
