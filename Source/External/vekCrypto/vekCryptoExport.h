#pragma once

// Marks the symbols that leave the vekCrypto shared library; everything else stays hidden.
#if defined(_WIN32)
#  if defined(VEKCRYPTO_BUILDING)
#    define VEKCRYPTO_API __declspec(dllexport)
#  else
#    define VEKCRYPTO_API __declspec(dllimport)
#  endif
#else
#  define VEKCRYPTO_API __attribute__((visibility("default")))
#endif
