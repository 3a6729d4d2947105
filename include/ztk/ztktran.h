// Umbrella header of the transaction runtime library ztktran (conventions: see
// ztk/ztkutil.h).
#ifndef ZTK_ZTKTRAN_UMBRELLA_H
#define ZTK_ZTKTRAN_UMBRELLA_H

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKPages.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKTranOut.h>
#include <ztk/ztkcom.h>

#endif
