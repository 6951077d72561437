#pragma once

// Marks the symbols that leave the vekCore shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VEKCORE_BUILDING)
#    define VEKCORE_API __declspec(dllexport)
#  else
#    define VEKCORE_API __declspec(dllimport)
#  endif
#else
#  define VEKCORE_API __attribute__((visibility("default")))
#endif
