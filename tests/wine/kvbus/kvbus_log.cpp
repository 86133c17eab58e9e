// kvbus.sys, host half: the bus driver's log (kvbus_log.h).
#include <cstdarg>
#include <cstdio>

#include "kvbus_log.h"

extern "C" unsigned long __cdecl DbgPrint(const char* szFmt, ...);

extern "C" void kvbusLog(const char* szFmt, ...)
{
    char sz[400];
    va_list ap;
    va_start(ap, szFmt);
    std::vsnprintf(sz, sizeof sz, szFmt, ap);
    va_end(ap);
    DbgPrint("kvbus: %s", sz);
}
