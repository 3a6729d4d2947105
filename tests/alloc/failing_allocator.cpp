#include "failing_allocator.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// The allocator underneath: the sanitizer's when it runs, else the C library's own.
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
void* __interceptor_malloc(std::size_t n);
void* __interceptor_calloc(std::size_t count, std::size_t size);
void* __interceptor_realloc(void* p, std::size_t n);
void __interceptor_free(void* p);
#define ZTK_REAL(name) __interceptor_##name
#else
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);
#define ZTK_REAL(name) __libc_##name
#endif
}

// The C library calls malloc while the sanitizer is still starting up, before its shadow
// memory exists: nothing on the way to the real allocator may be instrumented.
#define ZTK_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

bool gArmed = false;
long gCount = 0;
long gFailAt = 0;
bool gFailed = false;

ZTK_UNINSTRUMENTED bool failThis() {
  if (!gArmed) return false;
  if (++gCount != gFailAt) return false;
  gFailed = true;
  // ZTK_ALLOC_TRACE=1 shows where the failed allocation was asked for.
  static const bool trace = std::getenv("ZTK_ALLOC_TRACE") != nullptr;
  if (trace) {
    void* frames[24];
    const int n = backtrace(frames, 24);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  return true;
}

ZTK_UNINSTRUMENTED void* realMalloc(std::size_t n) {
  return ZTK_REAL(malloc)(n);
}

}  // namespace

namespace ztktest::alloc {

void arm(long failAt) {
  gCount = 0;
  gFailAt = failAt;
  gFailed = false;
  gArmed = true;
}

long disarm() {
  gArmed = false;
  return gCount;
}

bool failed() {
  return gFailed;
}

}  // namespace ztktest::alloc

extern "C" {

ZTK_UNINSTRUMENTED void* malloc(std::size_t n) {
  if (failThis()) return nullptr;
  return realMalloc(n);
}

ZTK_UNINSTRUMENTED void* calloc(std::size_t count, std::size_t size) {
  if (failThis()) return nullptr;
  return ZTK_REAL(calloc)(count, size);
}

ZTK_UNINSTRUMENTED void free(void* p) {
  ZTK_REAL(free)(p);
}

ZTK_UNINSTRUMENTED void* realloc(void* p, std::size_t n) {
  if (failThis()) return nullptr;
  return ZTK_REAL(realloc)(p, n);
}

}  // extern "C"

// operator new straight onto the real allocator, so that one allocation counts once.
ZTK_UNINSTRUMENTED void* operator new(std::size_t n) {
  if (failThis()) throw std::bad_alloc();
  void* p = realMalloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
ZTK_UNINSTRUMENTED void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (failThis()) return nullptr;
  return realMalloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
