// The ZepaMsg segment routines: defaults and in-place conversion, driven by the field
// tables of segments_hdr.h.
#include "segments_hdr.h"

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZepaMsg.h>

#include "ztkcom_codes.h"

namespace {

// Shared body of the four convertSegment overloads. A null segment returns before the converter is
// checked, so it records nothing even when the converter is missing too.
template <class Seg, class Rows>
void convertSeg(ZepaMsg& msg, ZTKError* err, Seg* seg, const Rows& rows, bool ticketIsText) {
  if (seg == nullptr) return;
  // Without a converter the segment keeps its bytes and the error is the only sign of it.
  if (msg.converter == nullptr) {
    ztk::record(err, ztk::ComCode::NoConverter);
    return;
  }
  // The result is dropped because the converter has already recorded each failure in `err`;
  // callers must look there.
  ztk::seg::convert(*seg, rows, *msg.converter, msg.imported ? HostToPC : PCToHost, ticketIsText,
                    err);
}

}  // namespace

namespace ztk::seg {

void convertSegment(ZepaMsg& msg, ZTKError* err, MCI_Seg* seg) {
  convertSeg(msg, err, seg, kMciConverted, false);
}

void convertSegment(ZepaMsg& msg, ZTKError* err, STATE_TRN_Seg* seg) {
  convertSeg(msg, err, seg, kStateConverted, false);
}

void convertSegment(ZepaMsg& msg, ZTKError* err, SEC_Seg* seg) {
  convertSeg(msg, err, seg, kSecConverted, false);
}

// The flag is read ahead of convertSeg's null check, hence the test here. passDataFlags is a None
// row, so it reads the same before and after conversion.
void convertSegment(ZepaMsg& msg, ZTKError* err, USD_Seg* seg) {
  // A binary pass ticket travels unchanged in both directions.
  const bool ticketIsText = seg != nullptr && (seg->passDataFlags & kPassTicketText);
  convertSeg(msg, err, seg, kUsdConverted, ticketIsText);
}

}  // namespace ztk::seg

// Overwrites the whole segment, so fields are set after this call and before conversion.
void ZepaMsg::buildMCISeg(MCI_Seg* seg) {
  if (seg != nullptr) ztk::seg::build(*seg, ztk::seg::kMciDefaults);
}

void ZepaMsg::buildTRNSeg(STATE_TRN_Seg* seg) {
  if (seg != nullptr) ztk::seg::build(*seg, ztk::seg::kStateDefaults);
}

void ZepaMsg::buildSECSeg(SEC_Seg* seg) {
  if (seg != nullptr) ztk::seg::build(*seg, ztk::seg::kSecDefaults);
}

void ZepaMsg::buildUSDSeg(USD_Seg* seg) {
  if (seg != nullptr) ztk::seg::build(*seg, ztk::seg::kUsdDefaults);
}

// Nothing in the segment marks it as converted: a second call converts it again.
void ZepaMsg::convertMCISeg(ZTKError* err, MCI_Seg* seg) {
  ztk::seg::convertSegment(*this, err, seg);
}

void ZepaMsg::convertTRNSeg(ZTKError* err, STATE_TRN_Seg* seg) {
  ztk::seg::convertSegment(*this, err, seg);
}

void ZepaMsg::convertSECSeg(ZTKError* err, SEC_Seg* seg) {
  ztk::seg::convertSegment(*this, err, seg);
}

void ZepaMsg::convertUSDSeg(ZTKError* err, USD_Seg* seg) {
  ztk::seg::convertSegment(*this, err, seg);
}
