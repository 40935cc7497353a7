#pragma once

// An MIT Kerberos realm of the test's own in a folder: a KDC on 127.0.0.1
// and a free port, one user principal and the proxy's service principal
// HTTP/localhost with its keytab, and a krb5.conf that names nothing but
// them (no DNS, no reverse lookups: the service is named by the host name
// the client was given). Point KRB5_CONFIG at config() and KRB5CCNAME at a
// cache that kinit() filled.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace testsupport {

class Kdc {
 public:
  static constexpr const char* realm = "VANTREL.TEST";
  static constexpr const char* user = "alice";
  static constexpr const char* service = "HTTP/localhost";

  Kdc() {
    // The database's place is in the KDC's configuration.
    writeConfiguration(freePort());
    ready_ = run({"/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", "vantrel-test-master"}) &&
             admin(std::string("addprinc -pw vantrel-user-pw ") + user) &&
             admin(std::string("addprinc -randkey ") + service) && admin("ktadd -k " + keytab() + " " + service) &&
             admin("ktadd -norandkey -k " + (dir_ / "user.keytab").string() + " " + user);
    if (!ready_) return;
    // squid's helper reads the keytab as squid's own user.
    std::filesystem::permissions(keytab(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    // A port free a moment ago may be taken by another test's listener
    // before the KDC binds it: then the next one.
    for (int attempt = 0; attempt < 5 && !(ready_ = startKdc()); ++attempt) writeConfiguration(freePort());
  }

  bool ready() const { return ready_; }
  std::string config() const { return (dir_ / "krb5.conf").string(); }
  std::string keytab() const { return (dir_ / "http.keytab").string(); }
  std::string principal() const { return std::string(user) + "@" + realm; }
  std::string servicePrincipal() const { return std::string(service) + "@" + realm; }
  std::string log() const { return readFile(dir_ / "kdc.log"); }

  // The user's ticket in a fresh cache at the path, living for lifetime
  // (kinit's form: "1h", "1s"), from the user's keytab so no prompt reads.
  bool kinit(const std::filesystem::path& cache, const std::string& lifetime = "1h") const {
    return run({"/usr/bin/kinit", "-c", "FILE:" + cache.string(), "-l", lifetime, "-k", "-t", (dir_ / "user.keytab").string(),
                principal()});
  }

 private:
  void writeConfiguration(int port) {
    port_ = port;
    const std::string dir = dir_.path().string();
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    // A clock skew of one second lets a ticket that lived one second count
    // as expired a moment later.
    writeFile(dir_ / "krb5.conf", std::string("[libdefaults]\n default_realm = ") + realm +
                                      "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                      " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                                      " clockskew = 1\n[realms]\n " + realm + " = {\n  kdc = " + address +
                                      "\n }\n[domain_realm]\n localhost = " + realm + "\n");
    writeFile(dir_ / "kdc.conf", std::string("[realms]\n ") + realm + " = {\n  database_name = " + dir +
                                     "/principal\n  key_stash_file = " + dir + "/stash\n  kdc_listen = " + address +
                                     "\n  kdc_tcp_listen = " + address + "\n }\n[logging]\n kdc = FILE:" + dir +
                                     "/kdc.log\n");
  }

  bool startKdc() {
    kdc_.reset();
    std::filesystem::remove(dir_ / "kdc.log");
    kdc_ = std::make_unique<Program>(
        Program::Options{{"krb5kdc", "-n", "-r", realm}, "/usr/sbin/krb5kdc", environment(), dir_.path()});
    // It says so once it listens, and goes on without a port it could not bind.
    eventually([this] { return log().find("commencing operation") != std::string::npos || !kdc_->Running(); },
               std::chrono::seconds(10));
    return kdc_->Running() && log().find("commencing operation") != std::string::npos &&
           log().find("Failed setting up") == std::string::npos;
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"KRB5_CONFIG", config()}, {"KRB5_KDC_PROFILE", (dir_ / "kdc.conf").string()}};
  }

  bool admin(const std::string& query) const { return run({"/usr/sbin/kadmin.local", "-r", realm, "-q", query}); }

  // arguments[0]: the program's full path.
  bool run(std::vector<std::string> arguments) const {
    Program program({arguments, {}, environment(), dir_.path()});
    return program.Wait(std::chrono::seconds(20)) == 0;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Program> kdc_;
  bool ready_ = false;
};

}  // namespace testsupport
