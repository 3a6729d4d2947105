/*
 * Starts a child process with three pipes as its standard streams, feeds it the request body and
 * collects both outputs until they close, then reaps it and reports its exit code. One poll loop
 * serves all three pipes, and a descriptor of -1 marks an end that is finished. A false return
 * means that no child was started.
 */
#include "cgi_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace ztktest {
namespace {

// Closes whatever is still open on each return path; -1 keeps an end from being closed twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

bool runCgi(const std::string& program, const std::map<std::string, std::string>& env,
            const std::string& body, CgiAnswer& answer, const std::vector<std::string>& wrapper) {
  answer = CgiAnswer{};
  // A child that answers without reading its body must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  // dup2 clears close-on-exec on descriptors 0 to 2, while the other copies vanish at exec.
  // Otherwise the child would hold the write end of its own input and never see its end.
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
      ::pipe2(err.fd, O_CLOEXEC) != 0) {
    answer.err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into the strings of "vars", which must not change until the spawn is done.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = wrapper;
  words.push_back(program);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    answer.err = "spawn " + words[0] + ": " + std::strerror(rc);
    return false;
  }
  // The parent must drop the child's ends, or the reads below would never reach end of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  // Feed the body and drain both outputs together, so that neither side can block the
  // other on a full pipe.
  size_t sent = 0;
  if (body.empty()) in.closeEnd(1);
  char buf[4096];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd p[3];
    nfds_t n = 0;
    int outIx = -1, errIx = -1, inIx = -1;
    if (out.fd[0] >= 0) {
      p[n] = {out.fd[0], POLLIN, 0};
      outIx = static_cast<int>(n++);
    }
    if (err.fd[0] >= 0) {
      p[n] = {err.fd[0], POLLIN, 0};
      errIx = static_cast<int>(n++);
    }
    if (in.fd[1] >= 0) {
      p[n] = {in.fd[1], POLLOUT, 0};
      inIx = static_cast<int>(n++);
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int ix, Pipe& pipe, std::string& into) {
      // A hang-up also sets revents; read then returns the remaining data or 0, which closes the
      // end.
      if (ix < 0 || p[ix].revents == 0) return;
      ssize_t got = ::read(pipe.fd[0], buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        pipe.closeEnd(0);
    };
    drain(outIx, out, answer.out);
    drain(errIx, err, answer.err);
    if (inIx >= 0 && p[inIx].revents != 0) {
      // A write may take only part of the body, so "sent" keeps the position. An error, such as a
      // child that stopped reading, ends the feeding but not the draining.
      ssize_t put = (p[inIx].revents & POLLOUT) != 0
                        ? ::write(in.fd[1], body.data() + sent, body.size() - sent)
                        : -1;
      if (put > 0) sent += static_cast<size_t>(put);
      if (put < 0 || sent == body.size()) in.closeEnd(1);
    }
  }
  in.closeEnd(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  answer.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

}  // namespace ztktest
