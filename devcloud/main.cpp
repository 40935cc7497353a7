// vantrel-devcloud: the development cloud on this machine. A session service
// on the development endpoint that issues tunnel configurations with
// credentials made at start, and the node servers those configurations name.
//
//   vantrel-devcloud [--port N] [--nodes N] [--start MODE] [--ping MODE] [--stop MODE] [--status MODE]
//                    [--node HOST:PORT] [--node-files DIR]
//
// The first line on standard output names the service URL (useful with
// --port 0, which takes a free port).
//
// --node names a node run elsewhere (benchmarks: sshd behind stunnel) for
// every one of the --nodes channels, and the dev cloud runs none of its own;
// --node-files writes what such a node needs into DIR (devcloud/node_files.h).

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devcloud/credentials/credentials.h"
#include "devcloud/node_files.h"
#include "devcloud/service/session_service.h"
#ifdef VANTREL_DEVCLOUD_NODES
#include "devcloud/node/node_server.h"
#endif

namespace {

struct Options {
  std::uint16_t port = 18080;
  int nodes = 1;
  devcloud::StartBehaviour start = devcloud::StartBehaviour::Accept;
  devcloud::PingBehaviour ping = devcloud::PingBehaviour::Alive;
  devcloud::StopBehaviour stop = devcloud::StopBehaviour::Answer;
  devcloud::StatusBehaviour status = devcloud::StatusBehaviour::Answer;
  std::string externalNode;  // "host:port", empty: the dev cloud's own nodes
  std::string nodeFiles;     // folder, empty: none written
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "vantrel-devcloud: " << problem << "\n";
  std::cerr << "usage: vantrel-devcloud [--port N] [--nodes N] [--start accept|accept-late|accept-held|refuse|refuse-html|redirect|no-tunnels]"
               " [--ping alive|alive-500|dead|alternate] [--stop answer|hold] [--status answer|hold]"
               " [--node HOST:PORT] [--node-files DIR]\n";
  std::exit(problem.empty() ? 0 : 2);
}

template <class Number>
Number number(const std::string& text, const std::string& flag, Number low, Number high) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    usage("invalid value for " + flag + ": " + text);
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") usage("");
    std::string value;
    if (auto equals = flag.find('='); equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      usage("missing value for " + flag);
    }
    if (flag == "--port") {
      options.port = number<std::uint16_t>(value, flag, 0, 65535);
    } else if (flag == "--nodes") {
      options.nodes = number<int>(value, flag, 0, 64);
    } else if (flag == "--start") {
      auto behaviour = devcloud::startBehaviourFromName(value);
      if (!behaviour) usage("unknown start mode: " + value);
      options.start = *behaviour;
    } else if (flag == "--ping") {
      auto behaviour = devcloud::pingBehaviourFromName(value);
      if (!behaviour) usage("unknown ping mode: " + value);
      options.ping = *behaviour;
    } else if (flag == "--stop") {
      auto behaviour = devcloud::stopBehaviourFromName(value);
      if (!behaviour) usage("unknown stop mode: " + value);
      options.stop = *behaviour;
    } else if (flag == "--status") {
      auto behaviour = devcloud::statusBehaviourFromName(value);
      if (!behaviour) usage("unknown status mode: " + value);
      options.status = *behaviour;
    } else if (flag == "--node") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) usage("--node needs HOST:PORT: " + value);
      number<std::uint16_t>(value.substr(colon + 1), flag, 1, 65535);
      options.externalNode = value;
    } else if (flag == "--node-files") {
      if (value.empty()) usage("--node-files needs a folder");
      options.nodeFiles = value;
    } else {
      usage("unknown flag: " + flag);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);

  // Stop on SIGINT/SIGTERM, taken synchronously by the main thread; blocked
  // before any thread starts so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto authority = devcloud::CertificateAuthority::Create("Vantrel dev cloud CA");
  devcloud::Identity nodeIdentity = authority.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
  devcloud::Identity clientIdentity = authority.IssueClient("vantrel-connect");
  devcloud::SshKeyPair sshKey = devcloud::MakeSshKey();

  devcloud::TunnelPlan plan;
  plan.sshPrivateKeyPem = sshKey.privateKeyPem;
  plan.keystore = devcloud::Pkcs12Keystore(clientIdentity, authority.CertificatePem());
  plan.rootCaPem = authority.CertificatePem();

  if (!options.nodeFiles.empty()) {
    try {
      devcloud::WriteNodeFiles(options.nodeFiles, authority.CertificatePem(), nodeIdentity, sshKey.publicKeyOpenSsh);
    } catch (const std::exception& error) {
      std::cerr << "vantrel-devcloud: " << error.what() << "\n";
      return 1;
    }
  }
  // An external node learns each session's SSH user (its tunnel id without
  // dashes) from the passwd file; a failed write shows in the node's log as
  // an unknown user.
  auto addNodeUser = [&options](std::string tunnelId) {
    if (options.nodeFiles.empty()) return;
    std::erase(tunnelId, '-');
    try {
      devcloud::AddNodeUser(options.nodeFiles, tunnelId);
    } catch (const std::exception& error) {
      std::cerr << "vantrel-devcloud: " << error.what() << std::endl;
    }
  };

  const bool ownNodes = options.externalNode.empty();
  if (!ownNodes) {
    for (int i = 0; i < options.nodes; ++i) plan.nodeAddresses.push_back(options.externalNode);
  }
#ifdef VANTREL_DEVCLOUD_NODES
  std::vector<std::unique_ptr<devcloud::NodeServer>> nodes;
  for (int i = 0; ownNodes && i < options.nodes; ++i) {
    devcloud::NodeOptions nodeOptions;
    nodeOptions.certificatePem = nodeIdentity.certificatePem;
    nodeOptions.privateKeyPem = nodeIdentity.privateKeyPem;
    nodeOptions.clientCaPem = authority.CertificatePem();
    auto& node = nodes.emplace_back(std::make_unique<devcloud::NodeServer>(nodeOptions));
    plan.nodeAddresses.push_back("127.0.0.1:" + std::to_string(node->Start(0)));
  }
  // The SSH user of a session is its tunnel id without dashes.
  auto authorize = [&nodes, &sshKey, &addNodeUser](std::string tunnelId) {
    addNodeUser(tunnelId);
    std::erase(tunnelId, '-');
    for (auto& node : nodes) node->Authorize(tunnelId, sshKey.publicKeyOpenSsh);
  };
#else
  // Built without node servers: the channels name loopback ports where
  // nothing listens.
  for (int i = 0; ownNodes && i < options.nodes; ++i) plan.nodeAddresses.push_back("127.0.0.1:9");
  auto authorize = addNodeUser;
#endif

  devcloud::SessionService service({plan}, authorize);
  service.SetStartBehaviour(options.start);
  service.SetPingBehaviour(options.ping);
  service.SetStopBehaviour(options.stop);
  service.SetStatusBehaviour(options.status);
  std::uint16_t port = 0;
  try {
    port = service.Start(options.port);
  } catch (const std::exception& error) {
    std::cerr << "vantrel-devcloud: cannot serve on 127.0.0.1:" << options.port << ": " << error.what() << "\n";
    return 1;
  }

  std::cout << "vantrel-devcloud: session service on http://localhost:" << port << std::endl;
  for (const auto& address : plan.nodeAddresses) std::cout << "vantrel-devcloud: node on " << address << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  service.Stop();
#ifdef VANTREL_DEVCLOUD_NODES
  for (auto& node : nodes) node->Stop();
#endif
  return 0;
}
