#include "process_harden.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace ztkcgi {

void hardenProcess() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // Not dumpable: no core file even where the limit cannot bind (a core pipe handler), and
  // /proc/PID/mem and ptrace are closed to the user's other processes.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace ztkcgi
