// The driver's error table, below the frame of doTXR and the conversational steps that
// both record its codes.
#ifndef ZTK_TRAN_ZTKTRAN_ERRORS_H
#define ZTK_TRAN_ZTKTRAN_ERRORS_H

class ZTKError;

// The driver's error table: the text of one of its codes (1000..1013, 9000..9006, 9999),
// or null for a code it does not own (1006, and 1010 whose text comes from the host).
const char* ztkTranErrorText(int code);

// Records `code` with its table text in `err` (code 0 with no text for an unknown code).
void ztkTranAddErr(ZTKError* err, int code);

#endif
