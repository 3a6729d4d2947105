// ztk-txr, the command-line runner: what it prints and how it exits for a transaction
// that succeeds, one that fails and arguments it cannot use.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "hostsim_child.h"

namespace {

// Runs the command-line runner through the shell and checks two things about each run: its exit
// status and what it wrote to standard output. A run is built and collected by txr, and both tests
// feed it rows of arguments. Status 0 goes with a printed page, 1 with a failed transaction and 2
// with refused arguments. The first test keeps a simulator and an installation alive while its
// rows run; the second starts neither.
struct TxrRun {
  int status = -1;
  std::string out;
};

// Runs ztk-txr with `args` (each quoted for the shell), standard error discarded.
TxrRun txr(const std::vector<std::string>& args) {
  // A non-empty environment variable wins over the path compiled in.
  const char* p = std::getenv("ZTK_TXR");
  std::string cmd = std::string("'") + (p && *p ? p : ZTK_TXR) + "'";
  // Single quotes keep spaces and shell characters literal, so an argument must not contain a
  // single quote itself.
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  TxrRun r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  // Reads until the pipe ends, before pclose, so that long output neither blocks the runner nor
  // gets lost.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  int st = pclose(f);
  // A runner ended by a signal gives -1, as does a failed popen, and no row expects that value.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string descriptor(const std::string& name) {
  const char* src = std::getenv("ZTK_SOURCE_DIR");
  return std::string(src ? src : ZTK_SOURCE_DIR) + "/samples/descriptors/" + name + ".desc";
}

TEST(TxrRunner, PrintsTheOutputFieldsOrTheErrorList) {
  // Declared before the simulator because the log lies under its root; destruction in reverse
  // order stops the simulator first.
  ztktest::ScratchInstall install;
  ztktest::HostSimChild sim((install.root() / "hostsim.log").string());
  // The runner finds the installation through its own registry file with --dir, and
  // through ZTK_REGISTRY (set by the fixture) without it.
  const std::vector<std::string> base = {"--host",   "127.0.0.1", "--port",
                                         sim.port(), "--txr",     "TXR1"};
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The rows also cover both spellings of the option, "--desc FILE" and "--desc=FILE".
  const Row rows[] = {
      {"inquiry with --dir",
       {"--desc", descriptor("partinq"), "--dir", install.dir().string(), "PARTNO=AB100"},
       0,
       "page PARTOUTP\nPARTNO=AB100\nDESCR=HEX BOLT M8 X 40\nQTY=001250\nPRICE=000000.35\n"
       "LOCATION=BIN A-12\n"},
      {"default page through the registry file",
       {"--desc", descriptor("status"), "SYSTEM=SYS1"},
       0,
       "page ZTKMO1\nLINE=SYSTEM SYS1 ACTIVE\nLINE=NO MESSAGES QUEUED\n"},
      {"input page that the descriptor lacks",
       {"--desc=" + descriptor("partinq"), "--lpage", "NOSUCH", "PARTNO=AB100"},
       1,
       "error 8121: Input LPAGE is not described for this transaction.\n"
       "     0\n"
       "  1011Attempt to terminate Portico conversation failed.\n"
       "  8121Input LPAGE is not described for this transaction.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args = base;
    args.insert(args.end(), row.args.begin(), row.args.end());
    TxrRun r = txr(args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
}

TEST(TxrRunner, RefusesArgumentsItCannotUse) {
  // The last row names a real descriptor, which leaves the unset password variable as the thing to
  // refuse.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--host", "h", "--port", "1", "--txr", "T"},  // no descriptor
      {"--host", "h", "--port", "1", "--txr", "T", "--desc", "/nonexistent.desc"},
      {"--host", "h", "--port", "1", "--txr", "T", "--desc", "d", "NOEQUALS"},
      {"--host", "h", "--port", "1", "--txr", "T", "--desc", "d", "--bogus", "x"},
      {"--host", "h", "--port", "1", "--txr", "T", "--desc", "d", "--dir", "/nonexistent"},
      {"--host"},
      {"--host", "h", "--port", "1", "--txr", "T", "--desc", descriptor("partinq"),
       "--password-env", "ZTK_TXR_TEST_UNSET_VARIABLE"},
  };
  for (const auto& args : rows) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    TxrRun r = txr(args);
    EXPECT_EQ(r.status, 2);
    // Standard output must stay empty, so a caller reading it never takes a refusal for a page.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
