#pragma once

// The network front end's side of URL registration: the core opens a port for the first URL
// on it and closes it with the last.

#include <cstddef>
#include <string>

#include "../WinTypes.h"

namespace WindowsPlatformDetail
{
// 0, or the layer's code for a port that cannot be opened (32 in use, 5 refused, 1214 a host
// that does not resolve).
ULONG OpenPort(bool secure, const std::string& host, USHORT port);
void ClosePort(USHORT port);
// Open connections over all ports beyond which new ones are answered 503; 0 restores the default.
void SetConnectionLimit(size_t connections);
}  // namespace WindowsPlatformDetail
