// Umbrella header of the transaction runtime library ztktran (conventions: see
// ztk/ztkutil_all.h).
#ifndef ZTK_ZTKTRAN_ALL_H
#define ZTK_ZTKTRAN_ALL_H

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKPages.h>
#include <ztk/ZTKReaper.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKTranOut.h>
#include <ztk/ztkcom_all.h>

#endif
