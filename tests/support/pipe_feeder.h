// A pipe that a reader opens by path (/dev/fd/N) and a writer thread fills in two parts:
// the second part goes in only once the reader has taken the first, so that the reader's
// first read returns the first part alone, as a pipe fed a piece at a time gives it.
#ifndef ZTK_TESTS_SUPPORT_PIPE_FEEDER_H
#define ZTK_TESTS_SUPPORT_PIPE_FEEDER_H

#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace ztktest {

class PipeFeeder {
 public:
  PipeFeeder(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {
    ok_ = ::pipe(fds_) == 0;
    if (ok_) writer_ = std::thread([this] { feed(); });
  }
  ~PipeFeeder() {
    if (writer_.joinable()) writer_.join();
    if (ok_) ::close(fds_[0]);
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;

  bool ok() const { return ok_; }
  // The path that opens the pipe's reading end.
  std::string path() const { return "/dev/fd/" + std::to_string(fds_[0]); }
  // Waits for the writer; true when both parts were written whole.
  bool finish() {
    if (writer_.joinable()) writer_.join();
    return wrote_;
  }

 private:
  void feed() {
    bool whole = writeAll(first_);
    // The reader takes the first part: wait, with a generous bound, until the pipe is empty.
    for (int waited = 0; whole && waited < 20000; ++waited) {
      int pending = 0;
      if (::ioctl(fds_[1], FIONREAD, &pending) != 0 || pending == 0) break;
      std::this_thread::yield();
    }
    wrote_ = whole && writeAll(second_);
    ::close(fds_[1]);
  }
  bool writeAll(const std::string& s) {
    return ::write(fds_[1], s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  std::string first_, second_;
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  bool wrote_ = false;
  std::thread writer_;
};

}  // namespace ztktest

#endif
