// POSIX implementation of the state file seam.
#include "ztkconvstate_fs.h"

#include "ztk_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ztk {

// Forwards the state file calls to POSIX, leaving the result and errno of the call beneath for the
// caller. Callers go through the pointer from stateFileSystem, which starts at one default object
// and is switched by setStateFileSystem. That pointer is plain shared state, so switch it only
// while no other thread works through it.
StateFileSystem::~StateFileSystem() = default;

int StateFileSystem::open(const char* path, int flags) {
  // O_NONBLOCK lets a read-only open of a FIFO return at once; fstat then refuses it with EINVAL.
  // O_NOFOLLOW makes a symbolic link in the last part of the path fail with ELOOP.
  const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Chosen before close, which may overwrite errno.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

int StateFileSystem::makeTemp(char* nameTemplate) {
  return ::mkostemp(nameTemplate, O_CLOEXEC);
}

int StateFileSystem::makeUnnamed(const char* dir) {
#ifdef O_TMPFILE
  return ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
#else
  static_cast<void>(dir);
  errno = EOPNOTSUPP;
  return -1;
#endif
}

int StateFileSystem::linkUnnamed(int fd, const char* to) {
  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's /proc name does not.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // The /proc entry is a symbolic link, so without AT_SYMLINK_FOLLOW the link itself would be
  // named, not the file.
  return ::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

ssize_t StateFileSystem::read(int fd, void* data, size_t size) {
  return ::read(fd, data, size);
}

ssize_t StateFileSystem::write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}

int StateFileSystem::sync(int fd) {
  return ::fsync(fd);
}

int StateFileSystem::lock(int fd, int operation) {
  return ztk::retryOnEintr([&] { return ::flock(fd, operation); });
}

int StateFileSystem::sameFile(int fd, const char* path) {
  struct stat open_st {};
  struct stat path_st {};
  // lstat does not follow links, so a symbolic link put under the name counts as another file.
  if (::fstat(fd, &open_st) != 0 || ::lstat(path, &path_st) != 0) return -1;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino ? 1 : 0;
}

int StateFileSystem::exists(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

int StateFileSystem::link(const char* from, const char* to) {
  return ::link(from, to);
}

int StateFileSystem::rename(const char* from, const char* to) {
  return ::rename(from, to);
}

int StateFileSystem::unlink(const char* path) {
  return ::unlink(path);
}

int StateFileSystem::close(int fd) {
  return ::close(fd);
}

namespace {
StateFileSystem default_fs;
StateFileSystem* current_fs = &default_fs;
}  // namespace

StateFileSystem* stateFileSystem() {
  return current_fs;
}

StateFileSystem* setStateFileSystem(StateFileSystem* fs) {
  StateFileSystem* previous = current_fs;
  current_fs = fs != nullptr ? fs : &default_fs;
  return previous;
}

}  // namespace ztk
