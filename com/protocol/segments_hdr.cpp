// The ZepaMsg segment routines: defaults and in-place conversion, driven by the field
// tables of segments_hdr.h.
#include "segments_hdr.h"

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <ztk/ZepaMsg.h>

#include "ztkcom_codes.h"

namespace {

template <class Seg, class Rows>
void convertSeg(ZepaMsg& msg, ZTKError* err, Seg* seg, const Rows& rows, bool ticketIsText,
                ztk::seg::ConvertedBlank& blank) {
  if (seg == nullptr) return;
  if (msg.converter == nullptr) {
    ztk::record(err, ztk::ComCode::NoConverter);
    return;
  }
  ztk::seg::convert(*seg, rows, *msg.converter, msg.imported ? HostToPC : PCToHost, ticketIsText,
                    err, blank);
}

}  // namespace

namespace ztk::seg {

void convertSegment(ZepaMsg& msg, ZTKError* err, MCI_Seg* seg, ConvertedBlank& blank) {
  convertSeg(msg, err, seg, kMciConverted, false, blank);
}

void convertSegment(ZepaMsg& msg, ZTKError* err, STATE_TRN_Seg* seg, ConvertedBlank& blank) {
  convertSeg(msg, err, seg, kStateConverted, false, blank);
}

void convertSegment(ZepaMsg& msg, ZTKError* err, SEC_Seg* seg, ConvertedBlank& blank) {
  convertSeg(msg, err, seg, kSecConverted, false, blank);
}

void convertSegment(ZepaMsg& msg, ZTKError* err, USD_Seg* seg, ConvertedBlank& blank) {
  // A binary pass ticket travels unchanged in both directions.
  const bool ticketIsText = seg != nullptr && (seg->passDataFlags & kPassTicketText);
  convertSeg(msg, err, seg, kUsdConverted, ticketIsText, blank);
}

}  // namespace ztk::seg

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

// Converted alone, a segment learns the blank for itself.
void ZepaMsg::convertMCISeg(ZTKError* err, MCI_Seg* seg) {
  ztk::seg::ConvertedBlank blank;
  ztk::seg::convertSegment(*this, err, seg, blank);
}

void ZepaMsg::convertTRNSeg(ZTKError* err, STATE_TRN_Seg* seg) {
  ztk::seg::ConvertedBlank blank;
  ztk::seg::convertSegment(*this, err, seg, blank);
}

void ZepaMsg::convertSECSeg(ZTKError* err, SEC_Seg* seg) {
  ztk::seg::ConvertedBlank blank;
  ztk::seg::convertSegment(*this, err, seg, blank);
}

void ZepaMsg::convertUSDSeg(ZTKError* err, USD_Seg* seg) {
  ztk::seg::ConvertedBlank blank;
  ztk::seg::convertSegment(*this, err, seg, blank);
}
