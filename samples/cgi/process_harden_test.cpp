#include "process_harden.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ztkcgi {
namespace {

// In a child of its own: the test program must keep its core files and stay dumpable.
TEST(ProcessHarden, NoCoreFileAndNotDumpable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit some{1 << 20, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &some);  // may fail where the hard limit is lower: fine
    hardenProcess();
    rlimit core{};
    bool ok = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 &&
              ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ztkcgi
