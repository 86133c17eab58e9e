// The toolchain's <ddk/ntstrsafe.h>, which needs the kernel's types first.
// The two formatting routines the driver calls take their formats as the
// kernel's formatter reads them (GCC's model of it, ms_printf), which the
// build checks.
#pragma once

#include <wdm.h>

#include <ddk/ntstrsafe.h>

extern "C" NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
    __attribute__((format(ms_printf, 3, 4)));
extern "C" NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat,
                                        va_list argList) __attribute__((format(ms_printf, 3, 0)));
