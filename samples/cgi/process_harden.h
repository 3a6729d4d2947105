// What a gateway process does first: it holds typed-in passwords, pass tickets and the
// page key in its memory, so it never leaves a core file and no other process of the same
// user may attach to it or read its memory.
#ifndef ZTK_SAMPLES_CGI_PROCESS_HARDEN_H
#define ZTK_SAMPLES_CGI_PROCESS_HARDEN_H

namespace ztkcgi {

// Sets the core file limit to 0 (soft and hard) and makes the process not dumpable.
// Failures are ignored: the request is served all the same.
void hardenProcess();

}  // namespace ztkcgi

#endif
