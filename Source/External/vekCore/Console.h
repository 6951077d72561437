#pragma once

#include "vekCoreExport.h"

namespace Console
{
// printf-style debug line on standard error; a line feed is added when the text does not
// end in one. "%S" (and "%ls", "%lc") take wide text, written as UTF-8 whatever the
// process locale; a character with no UTF-8 form is written as U+FFFD.
VEKCORE_API void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
