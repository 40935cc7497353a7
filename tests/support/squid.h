#pragma once

// A squid on 127.0.0.1 and a free port that demands one authentication
// scheme, with its own helper: basic_ncsa_auth, digest_file_auth,
// ntlm_fake_auth (any user and password pass; its log names the user) or
// negotiate_kerberos_auth against a test realm's keytab. Start one per test suite: squid
// takes about a second to come up. Its access log names the user each
// request authenticated as.

#include <crypt.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/kdc.h"
#include "support/loopback.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace testsupport {

class Squid {
 public:
  enum class Scheme { Basic, Digest, Ntlm, Negotiate };
  static constexpr const char* realm = "vantrel-test";

  // user and password: the one account of Basic and Digest; kdc: the realm
  // of Negotiate, whose HTTP/localhost key squid's helper accepts.
  Squid(Scheme scheme, const std::string& user, const std::string& password, const Kdc* kdc = nullptr) {
    const std::string dir = dir_.path().string();
    std::string auth;
    std::map<std::string, std::optional<std::string>> environment;
    switch (scheme) {
      case Scheme::Basic:
        // basic_ncsa_auth checks crypt(3) hashes (link the test with crypt).
        writeFile(dir_ / "passwd", user + ":" + ::crypt(password.c_str(), "$5$vantreltest$") + "\n");
        auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir + "/passwd\nauth_param basic realm " + realm + "\n";
        break;
      case Scheme::Digest:
        writeFile(dir_ / "digest", user + ":" + password + "\n");
        auth = "auth_param digest program /usr/lib/squid/digest_file_auth " + dir + "/digest\nauth_param digest realm " + realm + "\n";
        break;
      case Scheme::Ntlm:
        auth = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm keep_alive on\n";
        break;
      case Scheme::Negotiate:
        auth = "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s " + kdc->servicePrincipal() +
               " -k " + kdc->keytab() + "\nauth_param negotiate keep_alive on\n";
        environment["KRB5_KTNAME"] = kdc->keytab();
        environment["KRB5_CONFIG"] = kdc->config();
        break;
    }
    // Its helpers and logs run as squid's own user when started as root.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // A port free a moment ago may be taken by a parallel test before squid
    // binds it: squid then ends, and another port is tried. Readiness is
    // squid's own word, not something else accepting there.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort();
      std::filesystem::remove(dir_ / "cache.log");
      writeFile(dir_ / "squid.conf",
                "http_port 127.0.0.1:" + std::to_string(port_) + "\npid_filename none\ncache_log " + dir + "/cache.log\n" +
                    "access_log stdio:" + dir + "/access.log squid\nlogfile_rotate 0\ncache deny all\n" +
                    "shutdown_lifetime 0 seconds\nvisible_hostname localhost\n" + auth +
                    "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n");
      process_.reset();
      process_ = std::make_unique<Program>(Program::Options{
          {"squid", "-N", "-f", (dir_ / "squid.conf").string()}, "/usr/sbin/squid", environment, {}});
      const std::string listening = "Accepting HTTP Socket connections at ";
      eventually([&] { return cacheLog().find(listening) != std::string::npos || !process_->Running(); },
                 std::chrono::seconds(20));
      ready_ = process_->Running() && cacheLog().find(listening) != std::string::npos && accepts(port_);
    }
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string accessLog() const { return readFile(dir_ / "access.log"); }
  std::string cacheLog() const { return readFile(dir_ / "cache.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Program> process_;
  bool ready_ = false;
};

}  // namespace testsupport
