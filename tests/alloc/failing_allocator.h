// A test allocator that fails one chosen allocation: while armed, it counts every malloc,
// calloc, realloc and operator new of the process and fails the Nth (malloc gives null,
// operator new throws std::bad_alloc); every other allocation goes to the real allocator.
// Under AddressSanitizer the allocations that the sanitizer makes itself (strdup, for
// one) are not counted.
#ifndef ZTK_TESTS_ALLOC_FAILING_ALLOCATOR_H
#define ZTK_TESTS_ALLOC_FAILING_ALLOCATOR_H

namespace ztktest::alloc {

// Starts counting from 0; the allocation numbered `failAt` (1 for the first) fails.
void arm(long failAt);
// Stops counting; returns how many allocations were made while armed.
long disarm();
// Whether the chosen allocation was reached (and failed) since arm.
bool failed();

}  // namespace ztktest::alloc

#endif
