// ztk-hostsim: a host-side ROVA peer that runs sample host transactions over TCP.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "defs.h"
#include "server.h"

namespace {

const char* const kUsage =
    "usage: ztk-hostsim [--port N] [--bind ADDR] [--defs FILE] [--log FILE] [--hex]\n"
    "                   [--fault PLAN]... [--full-headers] [--tls-cert FILE --tls-key FILE]\n"
    "                   [--idle-timeout S]\n"
    "  --port N        port to listen on; 0 (the default) lets the system choose\n"
    "  --bind ADDR     IPv4 or IPv6 address to bind (default 127.0.0.1)\n"
    "  --defs FILE     transaction definitions (default: the installed sample file)\n"
    "  --log FILE      append the log there (default: standard error)\n"
    "  --hex           add hex dumps of every request and reply to the log\n"
    "  --fault [CODE:]PLAN[@N]\n"
    "                  inject a fault into every data reply (of transaction CODE only\n"
    "                  with CODE:), or into the Nth one with @N; PLAN is one of\n"
    "                  sense=CODE rova=RC,REASON noappl close=BYTES delay=MS\n"
    "                  badlen=DELTA badll=DELTA garbage=BYTES nosync badconv wideid=9|10 reset\n"
    "                  drop=before|reset|inside stray=BYTES;\n"
    "                  refuse[@N] closes every (the Nth) connection at once\n"
    "  --full-headers  the first reply message carries security data too\n"
    "  --tls-cert FILE serve TLS with this certificate chain (PEM, own certificate first)\n"
    "  --tls-key FILE  and this private key (PEM); both or neither\n"
    "  --idle-timeout S  close a connection that waits S seconds for a request (default 60)\n"
    "The first line on standard output is \"listening on ADDR:PORT\" ([ADDR]:PORT for IPv6).\n";

// Tries the candidate folders in order and returns the first path that exists. The last resort is
// returned without that proof, so a missing file only comes to light when main passes the path to
// loadDefinitions.
std::string defaultDefs(const char* argv0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, for example where
  // /proc is not mounted. The fallback is weaker: started through PATH as plain "ztk-hostsim",
  // argv[0] has no parent folder, so the first two candidates become relative to the working
  // directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe = fs::path(argv0);
  fs::path dir = exe.parent_path();
  // Beside the program (the build tree), the installed data folder (also when the whole
  // installation moved), then the source tree.
  for (const fs::path& p :
       {dir / "sample-transactions.defs", dir / ".." / "share" / "ztk" / "sample-transactions.defs",
        fs::path(ZTK_HOSTSIM_DATADIR) / "sample-transactions.defs",
        fs::path(ZTK_HOSTSIM_SOURCE_DEFS)})
    if (fs::exists(p, ec)) return p.string();
  return ZTK_HOSTSIM_SOURCE_DEFS;
}

// Returns the exit status as well as printing, so main can leave with "return fail(...)" and every
// such error ends in status 2.
int fail(const std::string& why) {
  std::fprintf(stderr, "ztk-hostsim: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  hostsim::Options opts;
  std::string defsPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      if (!value(v)) return fail("--port needs a value");
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 0 || p > 65535)
        return fail("--port needs a number from 0 to 65535");
      opts.port = static_cast<uint16_t>(p);
    } else if (a == "--bind") {
      if (!value(opts.bind)) return fail("--bind needs an address");
    } else if (a == "--defs") {
      if (!value(defsPath)) return fail("--defs needs a file");
    } else if (a == "--log") {
      if (!value(opts.logPath)) return fail("--log needs a file");
    } else if (a == "--hex") {
      opts.hex = true;
    } else if (a == "--full-headers") {
      opts.fullHeaders = true;
    } else if (a == "--tls-cert") {
      if (!value(opts.tlsCert)) return fail("--tls-cert needs a file");
    } else if (a == "--tls-key") {
      if (!value(opts.tlsKey)) return fail("--tls-key needs a file");
    } else if (a == "--idle-timeout") {
      if (!value(v)) return fail("--idle-timeout needs a value");
      char* end = nullptr;
      long t = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || t < 1 || t > 86400)
        return fail("--idle-timeout needs a number of seconds from 1 to 86400");
      opts.idleTimeoutSeconds = static_cast<int>(t);
    } else if (a == "--fault") {
      if (!value(v)) return fail("--fault needs a PLAN");
      hostsim::Fault f;
      std::string err;
      if (!hostsim::parseFault(v, f, err, true)) return fail(err);
      opts.faults.push_back(f);
    } else {
      std::fputs(kUsage, stderr);
      return fail("unknown argument " + a);
    }
  }
  if (defsPath.empty()) defsPath = defaultDefs(argv[0]);
  hostsim::Definitions defs;
  std::string err;
  if (!hostsim::loadDefinitions(defsPath, defs, err)) return fail(err);

  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string bind = opts.bind;
  hostsim::Server server(std::move(opts), std::move(defs));
  if (!server.start(err)) return fail(err);
  std::printf("listening on %s\n", hostsim::listenAddress(bind, server.port()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
