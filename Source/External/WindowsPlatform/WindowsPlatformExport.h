#pragma once

// Marks the symbols that leave the WindowsPlatform shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(WINDOWSPLATFORM_BUILDING)
#    define WINDOWSPLATFORM_API __declspec(dllexport)
#  else
#    define WINDOWSPLATFORM_API __declspec(dllimport)
#  endif
#else
#  define WINDOWSPLATFORM_API __attribute__((visibility("default")))
#endif
