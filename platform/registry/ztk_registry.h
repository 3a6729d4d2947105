// A small registry of named keys and typed values, read from a text file, in the place of
// the Windows registry on machines that have none.  The file lies at $ZTK_REGISTRY, by
// default /etc/ztk/registry; its format is described in docs/registry.md.
//
// Keys are opened, queried and closed like their Windows counterparts; the file is read
// once, when a key is opened.  Nothing here throws.
#ifndef ZTK_PLATFORM_REGISTRY_H
#define ZTK_PLATFORM_REGISTRY_H

#include <cstdint>

namespace ztk::reg {

enum class Status : int {
  ok = 0,
  noFile,       // the registry file cannot be read
  noKey,        // the file has no section of that key
  noValue,      // the key has no value of that name
  moreData,     // the value does not fit the buffer; *size holds the size it needs
  noMemory,     // storage could not be had
  badArgument,  // a null key, name, type or size pointer
};

// Value types, numbered as the Windows registry numbers them.
enum ValueType : uint32_t {
  typeNone = 0,
  typeString = 1,        // REG_SZ: text and its terminating NUL
  typeExpandString = 2,  // REG_EXPAND_SZ: the same, left unexpanded
  typeBinary = 3,        // REG_BINARY: bytes
  typeDword = 4,         // REG_DWORD: 32-bit number in the machine's byte order
  typeQword = 11,        // REG_QWORD: 64-bit number in the machine's byte order
};

struct Key;

// The registry file in use: $ZTK_REGISTRY when set and not empty, else /etc/ztk/registry.
const char* registryPath();

// Opens the key `keyPath` (for example "SOFTWARE\Corvane\ObjectHarbor\CURRENT_VERSION";
// case does not matter, "/" counts as "\", a leading "HKEY_LOCAL_MACHINE\" is allowed).
// On success *key is a new handle for closeKey; otherwise *key is null.
Status openKey(const char* keyPath, Key** key);

// Reads the value `name` of `key`.  *type receives its type.  `size` gives the room at
// `data` and receives the value's size in bytes; with null `data` only the size is given.
// A value larger than the room copies nothing and gives moreData.
Status queryValue(Key* key, const char* name, uint32_t* type, void* data, uint32_t* size);

// Releases a handle from openKey; null is allowed.
void closeKey(Key* key);

}  // namespace ztk::reg

#endif
