// Umbrella header of the host client library ztkcom (conventions: see ztk/ztkutil.h).
#ifndef ZTK_ZTKCOM_UMBRELLA_H
#define ZTK_ZTKCOM_UMBRELLA_H

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/TcpZepaPool.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZepaMsg.h>
#include <ztk/ztkutil.h>

#endif
