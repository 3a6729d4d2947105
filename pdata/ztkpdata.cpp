// The pass-through password encoder.  The ticket is the password itself; the host
// checks it.  Nothing here keeps, logs or prints what it is given.
#include <ztk/ztkpdata.h>

#include <cstdlib>
#include <cstring>

ZTKPassData::ZTKPassData(int length) : fieldLength(length) {}

ZTKPassData::~ZTKPassData() = default;

char* ZTKPassData::encrypt2Text(const char* /*userId*/, const char* password) {
  if (password == nullptr) return nullptr;
  std::size_t n = std::strlen(password);
  char* ticket = static_cast<char*>(std::malloc(n + 1));
  if (ticket != nullptr) std::memcpy(ticket, password, n + 1);
  return ticket;
}

char* ZTKPassData::encrypt2Bin(const char* /*userId*/, const char* password, int* length) {
  if (length != nullptr) *length = 0;
  if (password == nullptr || length == nullptr) return nullptr;
  std::size_t n = std::strlen(password);
  // One byte more than the ticket so that an empty password still yields storage.
  char* ticket = static_cast<char*>(std::malloc(n + 1));
  if (ticket == nullptr) return nullptr;
  std::memcpy(ticket, password, n);
  ticket[n] = '\0';
  *length = static_cast<int>(n);
  return ticket;
}
