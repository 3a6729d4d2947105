// Umbrella header of the utility library ztkutil.
//
// Conventions of all ztk libraries:
//  1. Nothing throws.  A fallible operation takes a ZTKError* (the holder of one request),
//     records a numeric code and a message in it, and returns; operations that return int
//     return the holder's error() (0 for success).
//  2. Texts and objects that an operation returns as new belong to the caller: texts are
//     allocated with malloc and released with free, objects with new and released with
//     delete.  Setters copy their arguments; borrowed pointers are never released.
//  3. A ZTKDList never destroys its nodes: release them (deleteAll) before the list.
//  4. Texts are NUL-terminated byte strings in the web server's code page.
#ifndef ZTK_ZTKUTIL_ALL_H
#define ZTK_ZTKUTIL_ALL_H

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKUtil.h>

#endif
