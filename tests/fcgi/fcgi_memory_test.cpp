// What a long-lived worker keeps: its resident size stays flat over 100,000 requests of
// every kind, and a typed-in password leaves no copy in its memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "fcgi_site.h"

namespace ztktest {
namespace {

// VmRSS of `pid` in KiB (from /proc/PID/status), or -1.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The loop stops at the line that starts with the label; atol then skips the blanks after those
  // six characters and stops at the unit, so "VmRSS:     5120 kB" gives 5120. For a process that
  // is gone the file does not open, the loop body does not run and the result is -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// SetUp writes configurations but starts no server, so a test can still add transactions or
// replace these two before it calls startServer().
class FcgiMemory : public FcgiSiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText());
    configure("secured", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText(),
              "credentials = yes\ngroup = STAFF\n");
  }
};

TEST_F(FcgiMemory, ResidentSizeStaysFlatOverAHundredThousandRequests) {
#if defined(ZTK_TEST_SANITIZED)
  GTEST_SKIP() << "under AddressSanitizer the resident size is the sanitizer's (quarantine, "
                  "shadow memory), not the worker's";
#endif
  // The variable shortens or lengthens the run. A round of the loop below counts 13 requests, so a
  // total of 988 or less ends the loop before the sample at 1000 is taken, and the ASSERT_GT on
  // atThousand fails.
  const char* count = std::getenv("ZTK_FCGI_MEMORY_REQUESTS");
  const long total = count != nullptr ? std::atol(count) : 100000;
  HostsimProcess quiet({"--log", "/dev/null"});
  // The faults sit on a simulator of their own, so that the transactions pointed at quiet get
  // regular answers.
  HostsimProcess faulty(
      {"--log", "/dev/null", "--fault", "PARTINQ:garbage=40", "--fault", "ORDLIST:close=30"});
  ASSERT_TRUE(quiet.ok() && faulty.ok());
  DeadPort dead;
  // This replaces the port that SetUp gave partinq; secured stays with sim_.
  configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", quiet.portText());
  configure("ordlist", "ORDLIST", "ordlist.desc", "ORDINL", quiet.portText());
  configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", quiet.portText());
  configure("hostdown", "PARTINQ", "partinq.desc", "PARTINL", dead.port());
  configure("garbled", "PARTINQ", "partinq.desc", "PARTINL", faulty.portText());
  configure("cut", "ORDLIST", "ordlist.desc", "ORDINL", faulty.portText());
  startServer();
  // The pid is taken once, before the load, so that both samples and the check at the end speak of
  // the same process.
  const pid_t worker = server_->oneWorker();
  ASSERT_NE(worker, 0);

  WebRequest put = get("partinq", "PARTNO=AB100");
  put.env["REQUEST_METHOD"] = "PUT";
  const WebRequest fixed[] = {
      get("partinq", "PARTNO=AB100"),
      post("partinq", "PARTNO=CD200"),
      post("ordlist", "CUSTNO=C00001"),
      get("hostdown", "PARTNO=AB100"),
      get("garbled", "PARTNO=AB100"),
      get("cut", "CUSTNO=C00001"),
      put,
      get("partinq", "PARTNO=%G1"),
      get("no-such", ""),
      post("secured", "PARTNO=AB100&ZTKUSER=U&ZTKPASSWORD=P"),
  };
  // A negative atThousand means that the first sample is still to be taken.
  long done = 0, atThousand = -1, failures = 0;
  const WebRequest first = get("acctcnv", "");
  while (done < total) {
    // Nine fixed requests, then a conversation of three screens ended by the user.
    for (const WebRequest& r : fixed) {
      FcgiReply reply = fcgiCall(server_->address(), r.env, r.body);
      // What counts here is that the end record arrived, not the status: several of these requests
      // are meant to end in an error page.
      failures += reply.ended ? 0 : 1;
      if (++done == 1000) atThousand = residentKiB(worker);
    }
    CgiPage page = parseCgiAnswer(fcgiCall(server_->address(), first.env).out);
    // The hidden fields of the page just received tie the next step to its conversation, so the
    // three calls have to run in this order, each body built from the page before it.
    std::string body = page.hiddenForm() + "ACCTNO=10000001&ZTKTERM=ZTKCONT";
    page = parseCgiAnswer(fcgiCall(server_->address(), post("acctcnv", body).env, body).out);
    body = page.hiddenForm() + "AMOUNT=&ZTKTERM=ZTKEND";
    FcgiReply ended = fcgiCall(server_->address(), post("acctcnv", body).env, body);
    failures += ended.out.find("1008") == std::string::npos ? 1 : 0;
    done += 3;
    // The counter jumps by three here and can step over 1000: after 76 rounds it is 988, the fixed
    // requests bring it to 998 and the conversation to 1001. The equality test above misses that,
    // so the sample is taken here.
    if (atThousand < 0 && done >= 1000) atThousand = residentKiB(worker);
  }
  const long atEnd = residentKiB(worker);
  EXPECT_EQ(failures, 0);
  // A replaced worker would start with fresh memory and hide growth, so the two samples compare
  // only if the pid is unchanged.
  EXPECT_EQ(server_->workers(), std::vector<pid_t>{worker}) << "the same worker throughout";
  EXPECT_TRUE(site_.stateFiles().empty());
  ASSERT_GT(atThousand, 0);
  std::cout << "worker resident size: " << atThousand << " KiB after 1000 requests, " << atEnd
            << " KiB after " << done << " (growth " << atEnd - atThousand << " KiB)\n";
  RecordProperty("rss_kib_after_1000", static_cast<int>(atThousand));
  RecordProperty("rss_kib_at_end", static_cast<int>(atEnd));
  // Measuring from about the thousandth request leaves the warm-up out. With the default total the
  // loop ends at 100009, which is 99008 requests after the sample, so a leak of 11 bytes per
  // request (1089088 bytes) would already exceed the limit of 1048576.
  EXPECT_LE(atEnd - atThousand, 1024) << "grew by more than 1 MiB";
  EXPECT_LT(atEnd, 8 * 1024) << "a worker over 8 MiB";
}

// The worker's writable memory holds no copy of a typed-in password once its request is
// answered: every buffer it passed through was wiped.
TEST_F(FcgiMemory, APasswordLeavesNoCopyInTheWorker) {
  startServer();
  const pid_t worker = server_->oneWorker();
  ASSERT_NE(worker, 0);
  const std::string secret = "Qz8kLm2w";
  const std::string body = "PARTNO=AB100&ZTKUSER=JSMITH&ZTKPASSWORD=" + secret;
  FcgiReply r = fcgiCall(server_->address(), post("secured", body).env, body);
  // The part's description shows that the request with the password got through to an answer; an
  // early refusal would make the scan below meaningless.
  ASSERT_NE(r.out.find("HEX BOLT M8 X 40"), std::string::npos) << r.out;
  int mem = ::open(("/proc/" + std::to_string(worker) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) GTEST_SKIP() << "cannot read the worker's memory (no ptrace permission)";
  std::ifstream maps("/proc/" + std::to_string(worker) + "/maps");
  size_t scanned = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    // A line starts like "7f12a000-7f12c000 rw-p"; the width 4 leaves room for the terminating
    // zero in perms.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    // In pieces that overlap by the secret's length; a sanitizer's huge shadow regions
    // (never the program's data) are left out.
    if (to - from > (1ul << 32)) continue;
    constexpr size_t kPiece = 4 << 20;
    // The buffer is 8 bytes longer than the step. A password at offset 4194300 of a region ends at
    // 4194307, across the step at 4194304, yet lies whole in the first piece, which reaches to
    // 4194311.
    std::string bytes(kPiece + secret.size(), '\0');
    for (unsigned long at = from; at < to; at += kPiece) {
      size_t want = static_cast<size_t>(std::min<unsigned long>(to - at, bytes.size()));
      // Offsets in the mem file are the process's virtual addresses, so the bounds from maps serve
      // directly as file positions.
      ssize_t n = ::pread(mem, bytes.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      scanned += static_cast<size_t>(n);
      std::string_view piece(bytes.data(), static_cast<size_t>(n));
      for (size_t hit = piece.find(secret); hit != std::string_view::npos;
           hit = piece.find(secret, hit + 1)) {
        // The report shows up to 160 bytes before the hit and 100 from it on: a hit at 500 prints
        // 340 to 599, a hit at 100 starts at 0. The text around it helps to tell which buffer kept
        // the copy.
        size_t b = hit < 160 ? 0 : hit - 160;
        std::string around(piece.substr(b, 260));
        for (char& c : around)
          if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
        ADD_FAILURE() << "the password lies in " << line << ": " << around;
      }
    }
  }
  ::close(mem);
  // Without this check a scan that read nothing would pass as a scan that found nothing.
  EXPECT_GT(scanned, 0u);
}

}  // namespace
}  // namespace ztktest
