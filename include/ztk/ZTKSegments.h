// ZTKSegments, ZTKSegment, ZTKByteValue: the containers that carry message data between
// the transaction driver and the host client.
//
// Ownership: a ZTKSegments list never owns its segments.  Whoever holds a list empties it
// with removeSegment, deleting every segment returned, and then deletes the list.
#ifndef ZTK_ZTKSEGMENTS_H
#define ZTK_ZTKSEGMENTS_H

#include <ztk/export.h>
#include <cstdint>

// A counted byte string: the value type of byte options (the conversation ID).
class ZTK_EXPORT ZTKByteValue {
 public:
  // Copies `length` bytes of `data` when `data` is set and `length` > 0; `data` stays
  // null when there is nothing to copy or no storage.  `length` is kept as given.
  ZTKByteValue(const void* data, int length);
  ~ZTKByteValue();  // frees `data`
  ZTKByteValue(const ZTKByteValue&) = delete;
  ZTKByteValue& operator=(const ZTKByteValue&) = delete;

  unsigned char* data;  // owned copy of the value, or null
  int32_t length;       // the byte count given to the constructor
};

// One message segment: a private copy of its bytes and the links of its list.
class ZTK_EXPORT ZTKSegment {
 public:
  // Copies as ZTKByteValue does; both links start null.
  ZTKSegment(const void* data, int length);
  ~ZTKSegment();  // frees `data`; does not unlink the segment from a list
  ZTKSegment(const ZTKSegment&) = delete;
  ZTKSegment& operator=(const ZTKSegment&) = delete;

  unsigned char* data;   // owned copy of the segment bytes, or null
  int32_t length;        // the byte count given to the constructor
  ZTKSegment* previous;  // segment before it in its list, or null (not owned)
  ZTKSegment* next;      // segment after it in its list, or null (not owned)
};

// A list of segments named with the message descriptor name (MID or MOD name).
class ZTK_EXPORT ZTKSegments {
 public:
  explicit ZTKSegments(const char* name);  // copies a non-empty name; else no name
  ~ZTKSegments();                          // frees the name only, never the segments
  ZTKSegments(const ZTKSegments&) = delete;
  ZTKSegments& operator=(const ZTKSegments&) = delete;

  // Appends `segment` (a fresh one, in no list) at the end.  A null segment, one that is
  // already in this list, or one linked into another list is ignored.
  void addSegment(ZTKSegment* segment);
  // Detaches and returns the last segment (the caller owns it); null when empty.
  ZTKSegment* removeSegment();
  ZTKSegment* getFirstSegment();
  ZTKSegment* getLastSegment();
  // The segment after/before `segment` when it is a member of this list, else null.
  ZTKSegment* getNextSegment(ZTKSegment* segment);
  ZTKSegment* getPreviousSegment(ZTKSegment* segment);
  // A new malloc'd copy of the name for the caller to free; null without a name.
  char* getMDName();
  // 1 when this very segment object is in the list, else 0 (also for null).
  int isMember(ZTKSegment* segment);

  char* name;         // owned copy of the message descriptor name, or null
  ZTKSegment* first;  // first segment, or null (not owned)
  ZTKSegment* last;   // last segment, or null (not owned)
};

#endif
