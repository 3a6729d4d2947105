// The file-system calls through which ZTKConvState reads and writes state files.
//
// The default forwards to POSIX.  A test replaces it with setStateFileSystem to inject
// failures (a full disk, a failing rename) or to act in the middle of a write; every call
// returns what its POSIX counterpart returns and leaves the reason in errno.
#ifndef ZTK_TRAN_ZTKCONVSTATE_FS_H
#define ZTK_TRAN_ZTKCONVSTATE_FS_H

#include <sys/types.h>

#include <ztk/export.h>
#include <cstddef>
#include <cstdint>

namespace ztk {

class StateFileSystem {
 public:
  virtual ~StateFileSystem();

  // Opens a state file: a symbolic link is never followed, the open never waits (a FIFO
  // under a state file's name must not hang a request), and anything but a regular file
  // is refused (-1, errno ELOOP, EISDIR, ENXIO or EINVAL).
  virtual int open(const char* path, int flags);
  // Creates and opens a new file (owner read and write) from a name ending in "XXXXXX",
  // which is rewritten in place to the name made.
  virtual int makeTemp(char* nameTemplate);
  // Creates and opens a new file without a name in the folder `dir` (O_TMPFILE, owner read
  // and write); -1 where the file system cannot (errno EOPNOTSUPP, EISDIR, EINVAL...).
  virtual int makeUnnamed(const char* dir);
  // Gives the unnamed file open on `fd` the name `to` (linkat), failing when it exists.
  virtual int linkUnnamed(int fd, const char* to);
  virtual ssize_t read(int fd, void* data, size_t size);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int sync(int fd);
  // flock(2) operations: LOCK_SH, LOCK_EX, LOCK_UN, optionally with LOCK_NB.
  virtual int lock(int fd, int operation);
  // 1 when `path` names the file open on `fd`, 0 when it names another one, -1 when it
  // names none (errno tells why).
  virtual int sameFile(int fd, const char* path);
  virtual int exists(const char* path);  // 1, 0, or -1 for an error other than ENOENT
  virtual int link(const char* from, const char* to);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int close(int fd);
};

// The file system in use; never null.
StateFileSystem* stateFileSystem();
// Puts `fs` in use (null restores the default) and returns the one it replaces.  Not owned.
StateFileSystem* setStateFileSystem(StateFileSystem* fs);

// Removes the temporary files of rewrites (".NAME.DAT.XXXXXX") in the state folder
// `stateDir` that were last changed more than `olderThanSeconds` ago: what a writer that
// died in the middle left.  A younger one may be a write in progress.  Returns how many
// went.
int removeStaleTemps(const char* stateDir, int64_t olderThanSeconds);

// How old a temporary file is before the next writer (or the reaper) removes it.
constexpr int64_t kStaleTempSeconds = 60;

}  // namespace ztk

#endif
