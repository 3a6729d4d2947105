// ZTKReaper: ends the conversations that their users abandoned.  A conversation whose last
// page is older than a limit is aborted on the host (its state file holds the host, port,
// TXR system, RU name and conversation ID) and its state file removed, under the lock a
// request's rewrite takes, so it may run while requests are served.  Used by
// `ztk-txr reap` and by a long-lived server that reaps on its own (registry value
// "REAPAFTER", docs/conversations.md).
#ifndef ZTK_ZTKREAPER_H
#define ZTK_ZTKREAPER_H

#include <ztk/export.h>
#include <cstdint>

class ZTK_EXPORT ZTKReaper {
 public:
  struct Counts {
    int reaped = 0;  // aborted on the host and removed (or, in a dry run, would be)
    int kept = 0;    // old enough, but in use or changed meanwhile: left for the next run
    int failed = 0;  // old enough, but unreadable or the abort failed: left as it was
    int temps = 0;   // stale temporary files of rewrites removed
  };
  // Gets each line of a reap (NUL-terminated, without a line end) and the caller's context.
  using LineFn = void (*)(void* context, const char* line);

  // An age: a decimal number of seconds, optionally followed by one unit, "s", "m"
  // (minutes), "h" or "d" ("30m", "90s", "2h", "600").  1 with the age in *seconds, or 0,
  // *seconds unchanged, for anything else (no digits, another unit, blanks, a sign, more
  // than a year).
  static int parseAge(const char* text, int64_t* seconds);

  // The registry value "REAPAFTER" beside BASE_DIR (a REG_SZ age, above 0): 1 with the age
  // in *seconds when set and valid, 0 when unset, malformed or 0.
  static int reapAfter(int64_t* seconds);

  // Reaps the conversations of the installation directory `installDir` (ending in "/", as
  // ZTKTran::getZTKPath gives it) whose last page is at least `olderThanSeconds` old: its
  // state files, or the keys of the Redis store that the registry value STATESTORE names
  // (each claimed by a compare-and-set rewrite, aborted, then removed as claimed).  With
  // `dryRun` 1 nothing is changed and nothing sent.  `line` (may be null) gets one line per
  // conversation that was old enough ("reaped NAME ...", "would reap NAME ...",
  // "kept NAME: ...", "failed NAME: ..."), and one for the temporary files removed.  A
  // conversation younger than the limit is left alone without a line.
  static Counts reap(const char* installDir, int64_t olderThanSeconds, int dryRun, LineFn line,
                     void* context);
};

#endif
