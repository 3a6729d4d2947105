#include "failing_allocator.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);

bool gArmed = false;
long gCount = 0;
long gFailAt = 0;
bool gFailed = false;

// dlsym may itself ask for zeroed storage while the real functions are looked up; it gets
// it from here, and such storage is never given back.
alignas(std::max_align_t) unsigned char gBootstrap[4096];
std::size_t gBootstrapUsed = 0;
bool gResolving = false;

MallocFn gMalloc = nullptr;
CallocFn gCalloc = nullptr;
ReallocFn gRealloc = nullptr;
FreeFn gFree = nullptr;

void resolve() {
  if (gMalloc != nullptr || gResolving) return;
  gResolving = true;
  gCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  gRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  gFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  gMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  gResolving = false;
}

bool failThis() {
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

void* realMalloc(std::size_t n) {
  resolve();
  return gMalloc(n);
}

}  // namespace

namespace ztktest::alloc {

void arm(long failAt) {
  resolve();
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

void* malloc(std::size_t n) {
  if (failThis()) return nullptr;
  return realMalloc(n);
}

void* calloc(std::size_t count, std::size_t size) {
  if (gCalloc == nullptr && gResolving) {
    const std::size_t n = (count * size + 15) / 16 * 16;
    if (gBootstrapUsed + n > sizeof gBootstrap) return nullptr;
    void* p = gBootstrap + gBootstrapUsed;  // static storage: already zero
    gBootstrapUsed += n;
    return p;
  }
  resolve();
  if (failThis()) return nullptr;
  return gCalloc(count, size);
}

void free(void* p) {
  const auto* b = static_cast<unsigned char*>(p);
  if (b >= gBootstrap && b < gBootstrap + sizeof gBootstrap) return;
  resolve();
  gFree(p);
}

void* realloc(void* p, std::size_t n) {
  resolve();
  if (failThis()) return nullptr;
  return gRealloc(p, n);
}

}  // extern "C"

// operator new straight onto the real allocator, so that one allocation counts once.
void* operator new(std::size_t n) {
  if (failThis()) throw std::bad_alloc();
  void* p = realMalloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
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
