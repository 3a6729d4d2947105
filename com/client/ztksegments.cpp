#include <ztk/ZTKSegments.h>

#include <cstdlib>
#include <cstring>

#include "ztk_support.h"

namespace {

// The copy rule shared by byte values and segments: a failed allocation leaves null.
unsigned char* copyBytes(const void* data, int length) {
  if (data == nullptr || length <= 0) return nullptr;
  auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(length)));
  if (copy != nullptr) std::memcpy(copy, data, static_cast<size_t>(length));
  return copy;
}

}  // namespace

ZTKByteValue::ZTKByteValue(const void* bytes, int count)
    : data(copyBytes(bytes, count)), length(count) {}

ZTKByteValue::~ZTKByteValue() {
  std::free(data);
}

ZTKSegment::ZTKSegment(const void* bytes, int count)
    : data(copyBytes(bytes, count)), length(count), previous(nullptr), next(nullptr) {}

ZTKSegment::~ZTKSegment() {
  std::free(data);
}

ZTKSegments::ZTKSegments(const char* mdName) : name(nullptr), first(nullptr), last(nullptr) {
  if (mdName != nullptr && *mdName != '\0') name = ztk::copyText(mdName);
}

ZTKSegments::~ZTKSegments() {
  std::free(name);
}

void ZTKSegments::addSegment(ZTKSegment* segment) {
  // Adding a member again would link it to itself and make every walk endless.  A member
  // of this list is its last segment or has a link; a linked segment belongs to a list
  // (this one or another) and is refused too.  The test takes constant time, so filling
  // a list of n segments stays linear.
  if (segment == nullptr || segment == last || segment->previous != nullptr ||
      segment->next != nullptr)
    return;
  if (last != nullptr) {
    last->next = segment;
    segment->previous = last;
  } else {
    first = segment;
  }
  last = segment;
}

ZTKSegment* ZTKSegments::removeSegment() {
  ZTKSegment* taken = last;
  if (taken == nullptr) return nullptr;
  last = taken->previous;
  if (last != nullptr)
    last->next = nullptr;
  else
    first = nullptr;
  taken->previous = nullptr;
  return taken;
}

ZTKSegment* ZTKSegments::getFirstSegment() {
  return first;
}

ZTKSegment* ZTKSegments::getLastSegment() {
  return last;
}

ZTKSegment* ZTKSegments::getNextSegment(ZTKSegment* segment) {
  return isMember(segment) ? segment->next : nullptr;
}

ZTKSegment* ZTKSegments::getPreviousSegment(ZTKSegment* segment) {
  return isMember(segment) ? segment->previous : nullptr;
}

char* ZTKSegments::getMDName() {
  return ztk::copyText(name);
}

int ZTKSegments::isMember(ZTKSegment* segment) {
  if (segment == nullptr) return 0;
  for (ZTKSegment* s = first; s != nullptr; s = s->next) {
    if (s == segment) return 1;
  }
  return 0;
}
