// ztk-cgi: the sample CGI program.  One program serves every transaction; the web server
// runs it under one name per transaction, and the name (or ZTK_CGI_CONFIG) leads to that
// transaction's server-side configuration file.  See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "cgi_app.h"
#include "cgi_config.h"
#include "process_harden.h"

namespace {

// One line for the web server's error log, with the time (UTC) in front, since not every
// web server stamps what a CGI program writes; control characters never reach it.
void logLine(std::string_view line) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out = "ztk-cgi: ";
  out += stamp;
  out += " ";
  for (char c : line) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ztkcgi::hardenProcess();
  // A web server that hangs up early must not turn into a killed process mid-transaction.
  ::signal(SIGPIPE, SIG_IGN);
  ztkcgi::CgiContext context;
  context.env = [](const char* name) -> const char* { return std::getenv(name); };
  context.bodyFd = 0;
  context.configFile =
      ztkcgi::configPath(std::getenv("ZTK_CGI_CONFIG"), argc > 0 ? argv[0] : nullptr);
  context.log = logLine;
  // Outside a web server, "--form-page" prints the transaction's first page for a static
  // copy.  Under a web server arguments are never options (a query string may become them).
  if (argc == 2 && std::string_view(argv[1]) == "--form-page" &&
      std::getenv("GATEWAY_INTERFACE") == nullptr) {
    std::string page = ztkcgi::formPage(context);
    return !page.empty() && writeAll(1, page) ? 0 : 1;
  }
  std::string answer = ztkcgi::runCgi(context);
  return writeAll(1, answer) ? 0 : 1;
}
