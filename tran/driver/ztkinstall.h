// The installation cache of the transaction driver (ztkTranKeepInstallation, ZTKTran.h).
// Internal to the library: not installed.  Every function is a no-op that finds nothing
// while the cache is off.
#ifndef ZTK_TRAN_ZTKINSTALL_H
#define ZTK_TRAN_ZTKINSTALL_H

#include <memory>

#include <ztk/ZTKConverter.h>

namespace ztk::reg {
struct Key;
}

namespace ztk::install {

bool enabled();

// The key `keyPath` of the registry file in use now (registryPath()), opened; kept by the
// cache (the caller never closes it).  Null when the key cannot be opened: the caller then
// opens it itself, which fails the same way.
ztk::reg::Key* registryKey(const char* keyPath);

// The kept converter for the table directory `dir`, language and byte order, when its
// files are unchanged; else null.
ZTKConverter* converter(const char* dir, ZTKCnvsn language, int endian);
// Keeps `opened` (opened without error for `dir`, language, endian), taking it out of
// `opened`; leaves it there when one of its files changed in the last two seconds (a
// change during the read could not be told from the state read).
void keepConverter(const char* dir, ZTKCnvsn language, int endian,
                   std::unique_ptr<ZTKConverter>& opened);

// Whether the trace log `path` exists, by a look at most once a second.
bool traceExists(const char* path);

}  // namespace ztk::install

#endif
