// The reaper: ends the conversations that their users abandoned.  A conversation whose
// last page is older than a limit is aborted on the host (its state file holds the host,
// port, TXR system, RU name and conversation ID) and its state file removed, under the
// lock a request's rewrite takes, so it may run while requests are served.  Used by
// `ztk-txr reap` and by a long-lived server that reaps on its own (registry value
// "REAPAFTER").  Not installed.
#ifndef ZTK_TRAN_ZTKREAPER_H
#define ZTK_TRAN_ZTKREAPER_H

#include <ztk/export.h>
#include <cstdint>
#include <functional>
#include <string>

namespace ztk {

// An age: a decimal number of seconds, optionally followed by one unit, "s", "m" (minutes),
// "h" or "d" ("30m", "90s", "2h", "600").  False, *seconds unchanged, for anything else
// (no digits, another unit, blanks, a sign, more than a year).
ZTK_EXPORT bool parseAge(const char* text, int64_t* seconds);

// The registry value "REAPAFTER" beside BASE_DIR (a REG_SZ age, above 0): true with the
// age in *seconds when set and valid, false when unset, malformed or 0.
ZTK_EXPORT bool reapAfterSetting(int64_t* seconds);

struct ReapCounts {
  int reaped = 0;  // aborted on the host and removed (or, in a dry run, would be)
  int kept = 0;    // old enough, but in use or changed meanwhile: left for the next run
  int failed = 0;  // old enough, but unreadable or the abort failed: left as it was
  int temps = 0;   // stale temporary files of rewrites removed
};

// Reaps the conversations of the installation directory `installDir` (ending in "/", as
// ZTKTran::getZTKPath gives it) whose last page is at least `olderThanSeconds` old.  With
// `dryRun` nothing is changed and nothing sent.  `line` gets one line per conversation
// that was old enough ("reaped NAME ...", "would reap NAME ...", "kept NAME: ...",
// "failed NAME: ..."), and one for the temporary files removed.  A conversation younger
// than the limit is left alone without a line.
ZTK_EXPORT ReapCounts reapConversations(const char* installDir, int64_t olderThanSeconds,
                                        bool dryRun,
                                        const std::function<void(const std::string&)>& line);

}  // namespace ztk

#endif
