/*
 * Defines the mark for symbols that leave the vekHttp shared library.
 */
#pragma once

#if defined(_WIN32)
#  if defined(VEKHTTP_BUILDING)
#    define VEKHTTP_API __declspec(dllexport)
#  else
#    define VEKHTTP_API __declspec(dllimport)
#  endif
#else
#  define VEKHTTP_API __attribute__((visibility("default")))
#endif
