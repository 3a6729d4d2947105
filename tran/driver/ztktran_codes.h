// The codes ztktran records (the driver's and the conversation state file's), with their
// texts.  The texts are the system's own, spelling included; docs/conversations.md lists
// them.  1010 has no text of its own: it carries the host's message.
#ifndef ZTK_TRAN_CODES_H
#define ZTK_TRAN_CODES_H

#include "ztk_codes.h"

// clang-format off
#define ZTK_TRAN_CODES(X)                                                                       \
  X(ZtkPathNotValid, 1000, "System information ZTKPATH missing or invalid.")                   \
  X(NoSegments, 1001, "No segments in the input.")                                             \
  X(NoHostData, 1002, "No data returned from host application.")                               \
  X(HiddenFieldsMissing, 1003, "Hidden Fields in HTML not found.")                             \
  X(NoStorage, 1004, "Insufficient storage.")                                                  \
  X(ProtocolViolated, 1005, "Portico's conversational protocol has been violated.")            \
  X(NextInputLPageMissing, 1007, "Next input lpage missing.")                                  \
  X(TerminationSent, 1008, "Request to terminate Portico conversation sent.")                  \
  X(ConversationTerminated, 1009, "Portico conversation already terminated.")                  \
  X(HostMessage, 1010, "")                                                                     \
  X(TerminationFailed, 1011, "Attempt to terminate Portico conversation failed.")              \
  X(ConversationNameTaken, 1012,                                                               \
    "The host's new conversation has the name of one still open here; it was ended. "          \
    "Start again.")                                                                            \
  X(ConversationNameNotUsable, 1013,                                                           \
    "The host's conversation ID makes no usable conversation name; it was ended. "             \
    "Start again.")                                                                            \
  X(StateFileNotFound, 1080, "ZTKConvState::ZTKConvState>Unable to locate DAT file.")          \
  X(SaveNoSpace, 1082, "ZTKConvState::saveState>No space on drive for DAT file.")              \
  X(UpdateNoSpace, 1083, "ZTKConvState::updateState>No space on drive for DAT file.")          \
  X(UpdatePermissionDenied, 1084, "ZTKConvState::updateState>Permission denied.")              \
  X(UpdateStateFileNotFound, 1085, "ZTKConvState::updateState>Unable to locate DAT file.")     \
  X(DeleteNoStateFile, 1086, "ZTKConvState::deleteState>Can't determine DAT file to delete.")  \
  X(DeleteStateFileNotFound, 1087, "ZTKConvState::deleteState>Can't find DAT file to delete.") \
  X(ConvIdFieldMissing, 9000, "ZTKTran::doTXR>Unable to locate hidden field convID.")          \
  X(RuNameFieldMissing, 9001, "ZTKTran::doTXR>Unable to locate hidden field RUName.")          \
  X(DateTimeFieldMissing, 9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime.")      \
  X(MillisecsFieldMissing, 9003, "ZTKTran::doTXR>Unable to locate hidden field millisecs.")    \
  X(InLPageNameFieldMissing, 9004, "ZTKTran::doTXR>Unable to locate hidden field inLPageName.") \
  X(ZtkTermFieldMissing, 9005, "ZTKTran::doTXR>Unable to locate hidden field ZTKTerm.")        \
  X(NoStateFileName, 9006, "ZTKTran::doTXR>getConvIDString returned NULL filename pointer.")   \
  X(StateNoStorage, 9080, "ZTKConvState was unable to obtain storage.")                        \
  X(StateNullConvId, 9081, "NULL convID; can't write .DAT file.")                              \
  X(StateInputNotValid, 9082, "Invalid input.")                                                \
  X(StateFormatFailed, 9083, "sprintf failed.")                                                \
  X(StateScanFailed, 9084, "sscanf failed.")                                                   \
  X(StateOpenFailed, 9085, "_sopen failed.")                                                   \
  X(StateNothingWritten, 9086, "No data written by _write.")                                   \
  X(StateWriteFailed, 9087, "_write failed.")                                                  \
  X(StateLengthNotValid, 9088, "Length of input string is invalid.")                           \
  X(StateNothingRead, 9089, "No data read.")                                                   \
  X(StateReadFailed, 9090, "Read failed.")                                                     \
  X(StateFileExists, 9091, "DAT file already exits.")                                          \
  X(StateRemoveFailed, 9092, "remove failed.")                                                 \
  X(StateMethodInputNotValid, 9093, "Invalid input for method.")                               \
  X(InternalError, 9999, "An internal error has occured.")
// clang-format on

namespace ztk {
// Hands the whole list to ZTK_DEFINE_CODES under the name TranCode, with one X(name, number, text)
// row per code, so a new code needs just a new row here. The driver's own codes stand a second
// time in kErrors of ztktran_errors.cpp, which ztkTranErrorText searches: a text changed in one
// place must be changed in the other too, or the two disagree. The rows 1080 to 1087 and 9080 to
// 9093 are in this list but not in kErrors, so ztkTranErrorText(1080) gives null. The numbers have
// gaps, such as 1006 and 1081, so code must not count through them.
ZTK_DEFINE_CODES(TranCode, ZTK_TRAN_CODES)
}  // namespace ztk

#endif  // ZTK_TRAN_CODES_H
