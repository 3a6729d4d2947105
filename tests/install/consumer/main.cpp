// A program outside the tree that uses the installed headers and libraries.
#include <ztk/ztktran_all.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  ZTKDList list("form");
  list.addNode(new ZTKLNode("FIELD", 3, "abc"));
  ZTKUtil util;
  char num[12];
  ZTKError err(nullptr);
  err.addErr(1011, "Attempt to terminate Portico conversation failed.");
  char* text = err.exportText();
  // 65535 is 1*46656 + 14*1296 + 20*36 + 15, so base 36 gives 1EKF; the exported text must run
  // code and message together.
  bool ok = list.findNamed("FIELD") != nullptr &&
            std::strcmp(util.itoa(65535, num, 36), "1EKF") == 0 &&
            std::strncmp(text, "1011Attempt", 11) == 0;
  // The caller releases exportText's buffer with free, after the comparison has read it.
  std::free(text);
  list.deleteAll();
  std::puts(ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
