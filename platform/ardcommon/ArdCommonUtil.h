#pragma once
// Everything the peer agent uses of its utility library: log, folders, clocks,
// TLS objects, host-name cache and the software-type text.
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdSSLManager.h"
#include "platform/ardcommon/ArdTime.h"
#include "platform/ardcommon/SoftwareType.h"
