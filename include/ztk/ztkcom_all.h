// Umbrella header of the host client library ztkcom (conventions: see ztk/ztkutil_all.h).
#ifndef ZTK_ZTKCOM_ALL_H
#define ZTK_ZTKCOM_ALL_H

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZepaMsg.h>
#include <ztk/ztkutil_all.h>

#endif
