// Runs the sample CGI program as a web server does: a child process with a chosen
// environment, the request body on its standard input and its answer read from its
// standard output.
#ifndef ZTK_TESTS_CGI_PROCESS_H
#define ZTK_TESTS_CGI_PROCESS_H

#include <map>
#include <string>
#include <vector>

namespace ztktest {

struct CgiAnswer {
  int exitStatus = -1;  // the exit code, or -1 when the child did not exit normally
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
};

// Runs `program` with exactly the variables in `env` and `body` on its standard input;
// waits for it to end.  Returns false (with a reason in `answer.err`) when it cannot run.
// `wrapper`, when given, is a command (program path first) that runs the program as its
// last argument, as a memory checker does.
bool runCgi(const std::string& program, const std::map<std::string, std::string>& env,
            const std::string& body, CgiAnswer& answer,
            const std::vector<std::string>& wrapper = {});

}  // namespace ztktest

#endif
