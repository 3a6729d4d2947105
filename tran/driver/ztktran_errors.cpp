// The driver's error table, shared by the frame of doTXR and the conversational steps.
#include "ztktran_errors.h"

#include <ztk/ZTKError.h>

namespace {

// One row of the table. Rows are found by comparing `code`, so their order does not matter, but of
// two rows with the same code only the first would ever be found.
struct ErrorRow {
  int code;
  // Points at a string literal, which lives as long as the program; callers may keep the pointer
  // and must not free it.
  const char* text;
};

// Every code the driver records itself.  1010 carries the host's own text.
constexpr ErrorRow kErrors[] = {
    {1000, "System information ZTKPATH missing or invalid."},
    {1001, "No segments in the input."},
    {1002, "No data returned from host application."},
    {1003, "Hidden Fields in HTML not found."},
    {1004, "Insufficient storage."},
    {1005, "Portico's conversational protocol has been violated."},
    {1007, "Next input lpage missing."},
    {1008, "Request to terminate Portico conversation sent."},
    {1009, "Portico conversation already terminated."},
    {1011, "Attempt to terminate Portico conversation failed."},
    {1012,
     "The host's new conversation has the name of one still open here; it was ended. "
     "Start again."},
    {1013,
     "The host's conversation ID makes no usable conversation name; it was ended. "
     "Start again."},
    {9000, "ZTKTran::doTXR>Unable to locate hidden field convID."},
    {9001, "ZTKTran::doTXR>Unable to locate hidden field RUName."},
    {9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime."},
    {9003, "ZTKTran::doTXR>Unable to locate hidden field millisecs."},
    {9004, "ZTKTran::doTXR>Unable to locate hidden field inLPageName."},
    {9005, "ZTKTran::doTXR>Unable to locate hidden field ZTKTerm."},
    {9006, "ZTKTran::doTXR>getConvIDString returned NULL filename pointer."},
    {9999, "An internal error has occured."},
};

}  // namespace

// Walks kErrors from the top and stops at the first match: 1002 gives "No data returned from host
// application.".
const char* ztkTranErrorText(int code) {
  for (const ErrorRow& row : kErrors)
    if (row.code == code) return row.text;
  // Reached for 1006 and 1010, and also for the state file's codes such as 1080, which have no row
  // here.
  return nullptr;
}

// `err` is used without a check, so it must not be null.
void ztkTranAddErr(ZTKError* err, int code) {
  // For a code without a row the text passed on is null, so the host's message for 1010 cannot be
  // recorded through this function.
  err->addErr(code, ztkTranErrorText(code));
}
