#pragma once

// Everything of the Windows platform that this layer stands in for.
#include "CertificateStore.h"
#include "HttpServerApi.h"
#include "ThreadPoolIo.h"
#include "WinTypes.h"
