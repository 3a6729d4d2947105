// TestCertificates: throwaway certificate authorities and server certificates, made with the
// openssl command while the test runs (nothing of it is committed).
//
//   TestCertificates pki(scratchDir);                  // the folder is made when missing
//   ztktest::TestCa ca, stranger;
//   ztktest::TestLeaf server;
//   ASSERT_TRUE(pki.makeCa("ZTK Test CA", ca)) << pki.error();
//   ASSERT_TRUE(pki.makeCa("ZTK Stranger CA", stranger)) << pki.error();
//   ASSERT_TRUE(pki.makeServer(ca, "server", {"localhost"}, {"127.0.0.1", "::1"}, server)) <<
//   pki.error(); HostsimProcess sim({"--tls-cert", server.cert, "--tls-key", server.key});
//   // a client that trusts ca.cert and expects "localhost" connects; one that trusts only
//   // stranger.cert, or expects another name, fails its verification.
//
// `TestCertificates::standard(dir, files)` makes that usual set in one call.  Keys are
// P-256 EC keys in PEM, certificates PEM, valid from now for two days.  The program is
// the one the environment variable ZTK_OPENSSL names, else the macro ZTK_OPENSSL_COMMAND
// (from CMake), else "openssl" on PATH.  Its output goes
// to openssl.log in the folder, which error() names when a step fails.  Header-only, POSIX.
// tls_testkit.h builds its ztk::testkit::tls::Pki on this.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef ZTK_OPENSSL_COMMAND
#define ZTK_OPENSSL_COMMAND "openssl"
#endif

namespace ztktest {

// A certificate authority: its self-signed certificate (the file a client trusts) and key.
struct TestCa {
  std::string cert, key;
};

// A certificate signed by a TestCa, with its private key.
struct TestLeaf {
  std::string cert, key;
};

// The usual set: a CA, a server certificate from it for "localhost", 127.0.0.1 and ::1,
// and a second CA that signed nothing of it (a client trusting only that one must fail).
struct TestTlsFiles {
  TestCa ca;
  TestLeaf server;
  TestCa stranger;
};

class TestCertificates {
 public:
  explicit TestCertificates(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) error_ = "cannot make " + dir_.string() + ": " + ec.message();
  }

  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  static bool standard(const std::filesystem::path& dir, TestTlsFiles& out, std::string& error) {
    TestCertificates pki(dir);
    bool ok = pki.makeCa("ZTK Test CA", out.ca) &&
              pki.makeServer(out.ca, "server", {"localhost"}, {"127.0.0.1", "::1"}, out.server) &&
              pki.makeCa("ZTK Stranger CA", out.stranger);
    error = pki.error();
    return ok;
  }

  // A self-signed CA called `name` (its files are named after it, blanks as "-").
  bool makeCa(const std::string& name, TestCa& out) {
    if (!error_.empty()) return false;
    std::string base = fileName(name);
    std::string cnf = path(base + ".cnf");
    if (!writeText(cnf,
                   "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name +
                       "\n[ext]\nbasicConstraints = critical, CA:TRUE\n"
                       "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"))
      return false;
    out.cert = path(base + ".pem");
    out.key = path(base + ".key");
    return run({"req",
                "-x509",
                "-new",
                "-config",
                cnf,
                "-extensions",
                "ext",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                out.key,
                "-out",
                out.cert,
                "-days",
                "2",
                "-set_serial",
                serial()});
  }

  // A server certificate signed by `ca`: common name `name`, subject alternative names
  // `dnsNames` and `ipAddresses` (what a verifying client matches the host name against).
  bool makeServer(const TestCa& ca, const std::string& name,
                  const std::vector<std::string>& dnsNames,
                  const std::vector<std::string>& ipAddresses, TestLeaf& out) {
    return makeLeaf(ca, name, "serverAuth", dnsNames, ipAddresses, out);
  }

  // A client certificate signed by `ca`, for a server that asks its clients for one.
  bool makeClient(const TestCa& ca, const std::string& name, TestLeaf& out) {
    return makeLeaf(ca, name, "clientAuth", {}, {}, out);
  }

 private:
  bool makeLeaf(const TestCa& ca, const std::string& name, const std::string& usage,
                const std::vector<std::string>& dnsNames,
                const std::vector<std::string>& ipAddresses, TestLeaf& out) {
    if (!error_.empty()) return false;
    std::string base = fileName(name);
    std::string cnf = path(base + ".cnf");
    std::string alt;
    for (size_t i = 0; i < dnsNames.size(); ++i)
      alt += "DNS." + std::to_string(i + 1) + " = " + dnsNames[i] + "\n";
    for (size_t i = 0; i < ipAddresses.size(); ++i)
      alt += "IP." + std::to_string(i + 1) + " = " + ipAddresses[i] + "\n";
    if (!writeText(cnf, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + name +
                            "\n[ext]\nbasicConstraints = critical, CA:FALSE\n"
                            "keyUsage = critical, digitalSignature, keyEncipherment\n"
                            "extendedKeyUsage = " +
                            usage +
                            "\nsubjectKeyIdentifier = hash\n"
                            "authorityKeyIdentifier = keyid\n" +
                            (alt.empty() ? "" : "subjectAltName = @alt\n[alt]\n" + alt)))
      return false;
    std::string csr = path(base + ".csr");
    out.cert = path(base + ".pem");
    out.key = path(base + ".key");
    return run({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key, "-out", csr}) &&
           run({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial",
                serial(), "-days", "2", "-extfile", cnf, "-extensions", "ext", "-out", out.cert});
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string fileName(const std::string& name) {
    std::string out;
    for (char c : name) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
      out.push_back(plain ? c : '-');
    }
    return out.empty() ? "unnamed" : out;
  }

  // Serial numbers differ between the certificates of one run and between runs.
  std::string serial() {
    return std::to_string((static_cast<unsigned long long>(::getpid()) << 20) + ++serial_);
  }

  bool writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (out.flush()) return true;
    error_ = "cannot write " + file;
    return false;
  }

  // Runs openssl with `args` (no shell), its output appended to openssl.log.
  bool run(std::vector<std::string> args) {
    const char* env = std::getenv("ZTK_OPENSSL");
    std::string program = env && *env ? env : ZTK_OPENSSL_COMMAND;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = path("openssl.log");
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
      error_ = "cannot open " + log + ": " + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    pid_t child = -1;
    int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (rc != 0) {
      error_ = "cannot run " + program + ": " + std::strerror(rc);
      return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    error_ = "failed: " + command + " (see " + log + ")";
    return false;
  }

  std::filesystem::path dir_;
  std::string error_;
  unsigned serial_ = 0;
};

}  // namespace ztktest
