/*
 * Defines the virtual destructors of both logger interfaces outside their header.
 */
#include "Logging.h"

ICoreLogging::~ICoreLogging() = default;
ILogging::~ILogging() = default;
