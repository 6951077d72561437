#pragma once

#include "vekCoreExport.h"

namespace Console
{
// printf-style debug line on standard error ("%S" takes a wide text); a line feed is
// added when the text does not end in one.
VEKCORE_API void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
