/*
 * Exports the public classes when building the library and imports them for its users on Windows;
 * elsewhere it gives them default visibility.
 */
#pragma once

#if defined(_WIN32)
#  if defined(VEKHTTPSERVER_BUILDING)
#    define VEKHTTPSERVER_API __declspec(dllexport)
#  else
#    define VEKHTTPSERVER_API __declspec(dllimport)
#  endif
#else
#  define VEKHTTPSERVER_API __attribute__((visibility("default")))
#endif
