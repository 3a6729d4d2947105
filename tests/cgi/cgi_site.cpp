#include "cgi_site.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ztktest {
namespace {

std::string unescapeHtml(std::string text) {
  static const std::pair<const char*, const char*> refs[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  // "&amp;" comes last so that nothing is unescaped twice: "&amp;lt;" becomes "&lt;", not "<".
  for (const auto& [ref, ch] : refs) {
    std::string r = ref;
    for (size_t p = text.find(r); p != std::string::npos; p = text.find(r, p + 1))
      text.replace(p, r.size(), ch);
  }
  return text;
}

// ZTK_TEST_CGI_WRAPPER in the test's environment: a command, words separated by blanks,
// that runs every ztk-cgi of the test (a memory checker).  Its option
// "--error-exitcode=N" names the exit code by which it reports a finding.
struct Wrapper {
  std::vector<std::string> words;
  int findingExit = -1;
  Wrapper() {
    const char* text = std::getenv("ZTK_TEST_CGI_WRAPPER");
    std::istringstream in(text != nullptr ? text : "");
    for (std::string w; in >> w;) {
      // 17 is the length of "--error-exitcode=". The option is still passed on as a word of the
      // command.
      if (w.rfind("--error-exitcode=", 0) == 0) findingExit = std::atoi(w.c_str() + 17);
      words.push_back(w);
    }
  }
};

const Wrapper& wrapper() {
  static const Wrapper w;
  return w;
}

}  // namespace

std::string formEncode(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> CgiPage::hidden() const {
  std::vector<std::pair<std::string, std::string>> fields;
  // Matches only this exact attribute order and spacing; an input written differently is not
  // found.
  static const std::regex input(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), input);
       it != std::sregex_iterator(); ++it)
    fields.emplace_back(unescapeHtml((*it)[1]), unescapeHtml((*it)[2]));
  return fields;
}

std::string CgiPage::hiddenValue(const std::string& name) const {
  for (const auto& [n, v] : hidden())
    if (n == name) return v;
  // Sets a missing field apart from one whose value is empty.
  return "<none>";
}

std::string CgiPage::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "<none>";
}

std::string CgiPage::hiddenForm() const {
  std::string out;
  for (const auto& [n, v] : hidden()) out += formEncode(n) + "=" + formEncode(v) + "&";
  return out;
}

CgiPage parseCgiAnswer(const std::string& out) {
  CgiPage page;
  size_t end = out.find("\n\n");
  if (end == std::string::npos) {
    page.body = out;
    return page;
  }
  std::istringstream header(out.substr(0, end));
  page.status = 200;
  for (std::string line; std::getline(header, line);) {
    if (size_t colon = line.find(": "); colon != std::string::npos)
      page.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    if (line.rfind("Content-Type: ", 0) == 0) page.contentType = line.substr(14);
    if (line.rfind("Status: ", 0) == 0) page.status = std::atoi(line.c_str() + 8);
  }
  page.body = out.substr(end + 2);
  return page;
}

CgiPage CgiSite::run(const std::map<std::string, std::string>& env, const std::string& body) const {
  CgiAnswer answer;
  CgiPage page;
  if (!runCgi(ZTK_CGI_PATH, env, body, answer, wrapper().words)) {
    page.log = answer.err;
    return page;
  }
  if (!wrapper().words.empty() && answer.exitStatus == wrapper().findingExit)
    ADD_FAILURE() << wrapper().words[0] << " reports a finding in ztk-cgi:\n" << answer.err;
  page = parseCgiAnswer(answer.out);
  page.exitStatus = answer.exitStatus;
  page.log = answer.err;
  return page;
}

}  // namespace ztktest
