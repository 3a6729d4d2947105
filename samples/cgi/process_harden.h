// Process hardening at start: a gateway process holds passwords and host replies in its
// memory, so it writes no core file and cannot be read by a debugger of the same user.
#ifndef ZTK_SAMPLES_CGI_PROCESS_HARDEN_H
#define ZTK_SAMPLES_CGI_PROCESS_HARDEN_H

namespace ztkcgi {

// Sets RLIMIT_CORE to 0 (soft and hard) and makes the process not dumpable
// (prctl PR_SET_DUMPABLE 0: no core, no ptrace attach, /proc/PID files owned by root).
// Failures are ignored: hardening never stops a request.
void hardenProcess();

}  // namespace ztkcgi

#endif
