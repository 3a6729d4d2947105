// A scratch web site for the end-to-end tests of ztk-cgi: an installation directory found
// through its own registry file, one configuration file per sample transaction, and the
// program run as a web server runs it.
#ifndef ZTK_TESTS_CGI_SITE_H
#define ZTK_TESTS_CGI_SITE_H

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cgi_process.h"
#include "scratch_install.h"

namespace ztktest {

namespace fs = std::filesystem;

// One answer of the program, split into its CGI header and the page.
struct CgiPage {
  int exitStatus = -1;
  int status = 0;  // from the Status header; 200 without one
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // every header line, in order
  std::string body;                                          // the HTML page
  std::string log;  // what the program wrote to its standard error
  // The hidden fields of the page's form, in order, unescaped.
  std::vector<std::pair<std::string, std::string>> hidden() const;
  std::string hiddenValue(const std::string& name) const;
  // The value of header `name` ("<none>" without one).
  std::string header(const std::string& name) const;
  // The hidden fields as form data ("a=1&b=2&"), ready for more fields.
  std::string hiddenForm() const;
  bool has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// Percent-encodes a form value ("+" for a blank).
std::string formEncode(const std::string& text);

// An answer as the program writes it (CGI header, blank line, page), split into a CgiPage.
CgiPage parseCgiAnswer(const std::string& answer);

class CgiSite {
 public:
  CgiSite() : install_({.prefix = "ztkcgi", .setRegistry = false}), root_(install_.root()) {
    fs::create_directories(root_ / "cgi-bin");
  }
  CgiSite(const CgiSite&) = delete;
  CgiSite& operator=(const CgiSite&) = delete;

  static fs::path sourceDir() { return ScratchInstall::sourceDir(); }

  // Writes the configuration of `script` for the transaction of `descriptor` (a file of
  // samples/descriptors) with first input page `lpage`, pointed at `port`; `extra` lines
  // are appended.
  void configure(const std::string& script, const std::string& transaction,
                 const std::string& descriptor, const std::string& lpage, const std::string& port,
                 const std::string& extra = "") {
    std::ofstream(configPath(script))
        << "transaction = " << transaction << "\n"
        << "descriptor = " << (sourceDir() / "samples" / "descriptors" / descriptor).string()
        << "\n"
        << "lpage = " << lpage << "\nhost = 127.0.0.1\nport = " << port << "\ntxr = TXR1\n"
        << "registry = " << (root_ / "registry").string() << "\n"
        << extra;
  }
  fs::path configPath(const std::string& script) const {
    return root_ / "cgi-bin" / (script + ".conf");
  }

  // Runs the program for `script`.  `extra` environment variables are added (or replace
  // the usual ones).
  CgiPage get(const std::string& script, const std::string& query,
              const std::map<std::string, std::string>& extra = {}) const {
    auto env = baseEnv(script);
    env["REQUEST_METHOD"] = "GET";
    env["QUERY_STRING"] = query;
    for (const auto& [k, v] : extra) env[k] = v;
    return run(env, "");
  }
  CgiPage post(const std::string& script, const std::string& body,
               const std::map<std::string, std::string>& extra = {}) const {
    auto env = baseEnv(script);
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    for (const auto& [k, v] : extra) env[k] = v;
    return run(env, body);
  }

  const fs::path& installDir() const { return install_.dir(); }
  // Appends lines to the registry file (in its one section).
  void addRegistry(const std::string& lines) const {
    std::ofstream(root_ / "registry", std::ios::app) << lines;
  }
  const fs::path& root() const { return root_; }
  // The environment a web server gives the program of `script` (method and form not set).
  std::map<std::string, std::string> baseEnv(const std::string& script) const {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},      {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"SERVER_NAME", "localhost"},          {"SERVER_PORT", "80"},
            {"REMOTE_ADDR", "127.0.0.1"},          {"PATH", "/usr/bin:/bin"},
            {"SCRIPT_NAME", "/cgi-bin/" + script}, {"ZTK_CGI_CONFIG", configPath(script).string()}};
  }
  // Runs ztk-cgi with exactly `env` and `body` on its standard input.
  CgiPage run(const std::map<std::string, std::string>& env, const std::string& body) const;
  // The conversation state files present now.
  std::vector<std::string> stateFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install_.stateDir(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }
  void enableTrace(const std::string& transaction) const { install_.enableTrace(transaction); }
  std::string readTrace(const std::string& transaction) const {
    return install_.readTrace(transaction);
  }

 private:
  ScratchInstall install_;
  fs::path root_;
};

// A loopback TCP port on which nothing listens: connecting to it is refused at once.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Bound but never listening: the port stays ours, and a connection gets a reset.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    port_ = std::to_string(ntohs(a.sin_port));
  }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace ztktest

#endif
