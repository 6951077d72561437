#include "detail/Network.h"

namespace WindowsPlatformDetail
{
ULONG OpenPort(bool, const std::string&, USHORT) { return NO_ERROR; }
void ClosePort(USHORT) {}
}  // namespace WindowsPlatformDetail
