// The storage code of the host client library: the client, the message codec and the
// transport all record it, so it lives with the lowest of them.
#ifndef ZTK_COM_STORAGE_CODE_H
#define ZTK_COM_STORAGE_CODE_H

#include <ztk/ZTKError.h>

#include "ztkcom_codes.h"

namespace ztk::com {

// Records 2001 "Insufficient storage." in `err` (when given) and returns 2001: the outcome
// of every operation that ran out of storage.
inline int storageFailure(ZTKError* err) {
  if (err != nullptr) record(err, ComCode::NoStorage);
  return codeNumber(ComCode::NoStorage);
}

}  // namespace ztk::com

#endif
