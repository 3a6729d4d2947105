#include "process_harden.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace ztkcgi {

void hardenProcess() {
  struct rlimit none {
    0, 0
  };
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace ztkcgi
