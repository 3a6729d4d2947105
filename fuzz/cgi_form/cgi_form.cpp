// Fuzz target: the sample CGI program's reading of a browser's request.  The first byte
// picks the method and headers the web server passes (bits 0-1: GET, POST, HEAD or none;
// bits 2-3: CONTENT_LENGTH exact, one short, one over, or absent; bit 4: a content type
// with parameters and odd case instead of the plain one; bit 5: a conversational
// transaction); the rest is the query string or the body.  Whatever decodes must hold no
// NUL, survive encoding and decoding again unchanged, leave the host settings to the
// configuration and pass no reserved name on as a form attribute, and come out of the
// HTML escaping without markup characters.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cgi_request.h"
#include "form_decode.h"
#include "html_page.h"
#include "tran_plan.h"

namespace {

using ztkcgi::CgiError;
using ztkcgi::FormField;

std::string encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The body on a file descriptor, as the web server's pipe would hold it.
int bodyFd(const uint8_t* data, std::size_t size) {
  const int fd = memfd_create("body", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void checkFields(const std::vector<FormField>& fields) {
  std::string again;
  for (const FormField& f : fields) {
    check(f.name.find('\0') == std::string::npos && f.value.find('\0') == std::string::npos);
    if (!again.empty()) again += '&';
    again += encode(f.name) + "=" + encode(f.value);
    const std::string escaped = ztkcgi::htmlEscape(f.value);
    check(escaped.find_first_of("<>\"'") == std::string::npos);
  }
  std::vector<FormField> decoded;
  check(ztkcgi::decodeForm(again, decoded) == CgiError::kNone);
  // Pairs with an empty name and value encode to "=", which decodes to the same pair.
  check(decoded == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string_view form(reinterpret_cast<const char*>(data + 1), size - 1);

  // The decoder alone, on the same bytes.
  std::vector<FormField> direct;
  const CgiError decoded = ztkcgi::decodeForm(form, direct);
  if (decoded == CgiError::kNone)
    checkFields(direct);
  else
    check(direct.empty());

  static const char* const kMethods[] = {"GET", "POST", "HEAD", nullptr};
  const char* method = kMethods[flags & 3];
  std::string length = std::to_string(form.size());
  switch ((flags >> 2) & 3) {
    case 1:
      length = form.empty() ? "0" : std::to_string(form.size() - 1);
      break;
    case 2:
      length = std::to_string(form.size() + 1);
      break;
    case 3:
      length.clear();
      break;
    default:
      break;
  }
  const std::string query(form.substr(0, form.find('\0')));  // an environment text
  const char* type = (flags & 16) != 0 ? "Application/X-WWW-Form-URLEncoded ; charset=UTF-8"
                                       : "application/x-www-form-urlencoded";
  auto env = [&](const char* name) -> const char* {
    if (std::strcmp(name, "REQUEST_METHOD") == 0) return method;
    if (std::strcmp(name, "QUERY_STRING") == 0) return query.c_str();
    if (std::strcmp(name, "CONTENT_LENGTH") == 0) return length.empty() ? nullptr : length.c_str();
    if (std::strcmp(name, "CONTENT_TYPE") == 0) return type;
    return nullptr;
  };
  const int fd = bodyFd(data + 1, size - 1);
  if (fd < 0) return 0;
  ztkcgi::CgiRequest request;
  const CgiError read = ztkcgi::readRequest(env, fd, request);
  ::close(fd);
  if (read != CgiError::kNone) return 0;
  checkFields(request.fields);
  if (method == kMethods[0]) {
    std::vector<FormField> fromQuery;
    check(ztkcgi::decodeForm(query, fromQuery) == CgiError::kNone && fromQuery == request.fields);
  } else {
    check(length == std::to_string(form.size()) && request.fields == direct);
  }

  ztkcgi::CgiConfig config;
  config.transaction = "ACCTCNV";
  config.lpage = "ACCTL1";
  config.host = "127.0.0.1";
  config.port = "4711";
  config.txr = "TXR1";
  ztkcgi::TranPlan plan;
  const bool conversational = (flags & 32) != 0;
  const CgiError planned = ztkcgi::planRequest(
      config, request.fields, conversational, [] { return std::string("ZTKNEW1"); }, plan);
  if (planned != CgiError::kNone) return 0;
  check(plan.host == "127.0.0.1" && plan.port == "4711" && plan.txr == "TXR1");
  for (const FormField& a : plan.attrs) check(!ztkcgi::isReservedName(a.name));
  const std::string table = ztkcgi::renderFieldTable(plan.attrs);
  (void)table;
  return 0;
}
