#pragma once

// Marks the symbols that leave the vekXML shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VEKXML_BUILDING)
#    define VEKXML_API __declspec(dllexport)
#  else
#    define VEKXML_API __declspec(dllimport)
#  endif
#else
#  define VEKXML_API __attribute__((visibility("default")))
#endif
