// Symbol visibility for the ztk shared libraries.  Every library is built with hidden
// symbols; the classes and functions of the public interface carry ZTK_EXPORT.
#ifndef ZTK_EXPORT_H
#define ZTK_EXPORT_H

#if defined(ZTK_BUILDING_LIBRARY)
#define ZTK_EXPORT __attribute__((visibility("default")))
#else
#define ZTK_EXPORT __attribute__((visibility("default")))
#endif

#endif
