// The codes ztkutil records (the converter's), with their texts.  The texts are the
// system's own, spelling included; docs/conversion-tables.md lists them.
#ifndef ZTK_UTIL_CODES_H
#define ZTK_UTIL_CODES_H

#include "ztk_codes.h"

// clang-format off
#define ZTK_UTIL_CODES(X)                                                                       \
  X(PriorOpen, 2500, "Prior open; this open is invalid.")                                      \
  X(LanguageNotValid, 2501, "Invalid language.")                                               \
  X(EndianUnknown, 2502, "Unknown endian.")                                                    \
  X(TableNotValid, 2503, "Conversion table missing or invalid.")                               \
  X(CloseBeforeOpen, 2504, "Open not performed prior to close.")                               \
  X(TargetExceeded, 2505, "Target length exceeded during conversion.")                         \
  X(ConvertBeforeOpen, 2506, "Open must be invoked prior to convert.")                         \
  X(SourceExceeded, 2507, "Source string length exceeded during conversion.")                  \
  X(NoRoomForShiftIn, 2508, "Could not add ShiftIn - target length too small.")                \
  X(NoTrailByte, 2509, "No trailing (second) byte found for a DBCS character.")                \
  X(NoStorage, 2510, "Unable to obtain sufficient virtual storage.")                           \
  X(TablePathMissing, 2511, "Path to conversion tables missing.")                              \
  X(IdFileNotValid, 9500, "Error while processing Conversion ID file")                         \
  X(DbcsFileUnreadable, 9501, "Error while reading Double Byte conversion file")               \
  X(SbcsFileUnreadable, 9502, "Error while reading Single Byte conversion file")               \
  X(HeaderFileUnreadable, 9503, "Error while reading Header conversion file")                  \
  X(SbcsFileMissing, 9504, "Single Byte Conversion file was not found")                        \
  X(DbcsFileMissing, 9505, "Double Byte Conversion file was not found")                        \
  X(HeaderFileMissing, 9506, "Header Conversion file was not found")                           \
  X(CcsidPairMissing, 9507, "The from-to CCSID was not found in the conversion ID table.")     \
  X(ConversionKindNotValid, 9508, "Flag in conversion ID file is invalid.")
// clang-format on

namespace ztk {
ZTK_DEFINE_CODES(UtilCode, ZTK_UTIL_CODES)
}  // namespace ztk

#endif  // ZTK_UTIL_CODES_H
