// Fuzz target: the state file reader.  The input is the text of <path>/ztkdata/<id>.DAT as
// a disk might hold it after a crash, a full disk or a hand edit; a file system stand-in
// serves it in small reads, so no real file is touched.  A record read without error must
// survive prepareState and a second read unchanged, and isInSync of the record against its
// own file must agree.
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/ztkconvstate_fs.h"

namespace {

constexpr int kFd = 1000;

// Serves one text as the only file there is, in reads of at most 37 bytes.
class OneFile : public ztk::StateFileSystem {
 public:
  void serve(const uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
  }
  int open(const char*, int) override {
    pos_ = 0;
    return kFd;
  }
  ssize_t read(int fd, void* out, std::size_t n) override {
    if (fd != kFd) {
      errno = EBADF;
      return -1;
    }
    std::size_t left = size_ - pos_;
    std::size_t take = n < left ? n : left;
    if (take > 37) take = 37;
    if (take > 0) std::memcpy(out, data_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  int lock(int, int) override { return 0; }
  int sameFile(int, const char*) override { return 1; }
  int close(int) override { return 0; }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
};

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool sameHalf(const unsigned char* a, const unsigned char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(a, b, 8) == 0;
}

bool sameRecord(ZTKConvState& a, ZTKConvState& b) {
  return sameText(a.getConvID(), b.getConvID()) && sameHalf(a.getConvIDP1(), b.getConvIDP1()) &&
         sameHalf(a.getConvIDP2(), b.getConvIDP2()) && sameText(a.getRUName(), b.getRUName()) &&
         a.getDateTime() == b.getDateTime() && a.getMillisecs() == b.getMillisecs() &&
         sameText(a.getInLPageName(), b.getInLPageName()) &&
         sameText(a.getHostName(), b.getHostName()) && a.getPort() == b.getPort() &&
         sameText(a.getDataStore(), b.getDataStore());
}

// 1 to 8 characters of A-Z and 0-9: what names a state file.
bool validName(const char* id) {
  const std::size_t n = std::strlen(id);
  if (n < 1 || n > 8) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!((id[i] >= 'A' && id[i] <= 'Z') || (id[i] >= '0' && id[i] <= '9'))) return false;
  return true;
}

// Reads every byte of a text so that the sanitizers check it.
unsigned touch(const char* s) {
  unsigned sum = 0;
  if (s != nullptr)
    for (; *s != '\0'; ++s) sum += static_cast<unsigned char>(*s);
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OneFile file;
  ztk::StateFileSystem* previous = ztk::setStateFileSystem(&file);
  file.serve(data, size);

  ZTKError err(nullptr);
  ZTKConvState read("/ztk", "FUZZ01", &err);
  volatile unsigned sink = touch(read.getConvID()) + touch(read.getRUName()) +
                           touch(read.getInLPageName()) + touch(read.getHostName()) +
                           touch(read.getDataStore());
  (void)sink;
  char* exported = err.exportText();
  std::free(exported);

  if (err.error() == 0) {
    ZTKError again(nullptr);
    char* text = read.prepareState(&again);
    if (text == nullptr || again.error() != 0) std::abort();
    const std::string written(text);
    std::free(text);
    file.serve(reinterpret_cast<const uint8_t*>(written.data()), written.size());
    ZTKConvState back("/ztk", "FUZZ01", &again);
    if (again.error() != 0 || !sameRecord(read, back)) std::abort();

    // The record agrees with its own file when it carries a conversation ID that names
    // a file; an ID that names none is refused before any file is opened.
    if (read.getConvID() != nullptr) {
      char* fileID = nullptr;
      char* fileRU = nullptr;
      const int inSync = read.isInSync(&again, &fileID, &fileRU);
      const bool names = validName(read.getConvID());
      if (inSync != (names ? 1 : 0) || again.error() != (names ? 0 : 9082) || fileID != nullptr ||
          fileRU != nullptr)
        std::abort();
    }
  }
  ztk::setStateFileSystem(previous);
  return 0;
}
