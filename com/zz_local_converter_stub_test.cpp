// LOCAL ONLY (not committed): stand-in for the converter until it lands on main.
#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <cstring>
// lang stays 0 until open, and convert refuses anything but 1.
struct ZTKConverter::Impl { int lang = 0; int pc = 0; };
ZTKConverter::ZTKConverter(const char*) : impl(new Impl) {}
ZTKConverter::~ZTKConverter() { delete impl; }
int ZTKConverter::open(ZTKCnvsn l, int e, ZTKError* err) { impl->lang = l; impl->pc = e; return err->error(); }
int ZTKConverter::close(ZTKError* err) { return err->error(); }
int ZTKConverter::convertUserData(ZTKDirection d, int, const char* s, unsigned long sl, char* t, unsigned long tl, unsigned long* c, ZTKError* err) { return convertControlData(d, s, sl, t, tl, c, err); }
// convert ignores both 1252 arguments, so the bytes pass unchanged; on failure *c becomes 0.
int ZTKConverter::convertControlData(ZTKDirection, const char* s, unsigned long sl, char* t, unsigned long tl, unsigned long* c, ZTKError* err) {
  *c = convert(err, 1252, 1252, s, sl, t, tl); return err->error(); }
// With pc 1 the bytes swap: 0x1234 becomes 0x3412, the cast dropping the high bits that v << 8
// leaves in the promoted int.
int ZTKConverter::convertES(uint16_t v, uint16_t* o, ZTKError* err) { *o = impl->pc == 1 ? uint16_t((v >> 8) | (v << 8)) : v; return err->error(); }
int ZTKConverter::convertEL(uint32_t v, uint32_t* o, ZTKError* err) { *o = impl->pc == 1 ? __builtin_bswap32(v) : v; return err->error(); }
// Both checks come before the copy, so a refused call leaves the target untouched. An empty source
// also returns 0, so only err tells it from a failure.
unsigned long ZTKConverter::convert(ZTKError* err, int, int, const char* s, unsigned long sl, char* t, unsigned long tl) {
  if (impl->lang != 1) { err->addErr(2506, "Open must be invoked prior to convert."); return 0; }
  if (tl < sl) { err->addErr(2505, "Target length exceeded during conversion."); return 0; }
  std::memcpy(t, s, sl); return sl; }
