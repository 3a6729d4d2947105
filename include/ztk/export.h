// Symbol visibility for the ztk shared libraries.  Every library is built with hidden
// symbols; the classes and functions of the public interface carry ZTK_EXPORT, which a
// consumer's build sees as the same default visibility.
#ifndef ZTK_EXPORT_H
#define ZTK_EXPORT_H

#define ZTK_EXPORT __attribute__((visibility("default")))

#endif
