// The writers' lock on a state file, for those in the library that change a state file
// other than through ZTKConvState (the reaper).  Internal to the library: not installed.
#ifndef ZTK_TRAN_ZTKCONVSTATE_LOCK_H
#define ZTK_TRAN_ZTKCONVSTATE_LOCK_H

namespace ztk {

// Opens the state file `path` for writing and takes the lock a rewrite takes: it fails at
// once while another writer holds the file and waits for readers.  Returns the descriptor
// (closing it releases the lock), or -1 with errno EWOULDBLOCK when a writer holds the
// file, ENOENT when it is gone, or why it could not be opened (a name that is no regular
// file among them).  The file is the one the name leads to once the lock is held.
int lockStateFile(const char* path);

}  // namespace ztk

#endif
