#pragma once

// Marks the symbols that leave the vekOS shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VEKOS_BUILDING)
#    define VEKOS_API __declspec(dllexport)
#  else
#    define VEKOS_API __declspec(dllimport)
#  endif
#else
#  define VEKOS_API __attribute__((visibility("default")))
#endif
