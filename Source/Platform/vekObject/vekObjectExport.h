#pragma once

// Marks the symbols that leave the vekObject shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VEKOBJECT_BUILDING)
#    define VEKOBJECT_API __declspec(dllexport)
#  else
#    define VEKOBJECT_API __declspec(dllimport)
#  endif
#else
#  define VEKOBJECT_API __attribute__((visibility("default")))
#endif
