// The driver's device interface through Win32 alone, as the user side's
// device channel calls it; each call prints its outcome.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "yek_devif.h"

extern const char szDevifDevice[];  // \\.\ZEDOZ_EVU_0

YekMemStruct devifRecord(char* pchBase, size_t cbBuf, size_t cbData);
// "(error N at the <where>)" with the thread's last error.
std::string devifError(const char* szWhere);
bool devifRequest(HANDLE h, uint32_t uCode, YekIoc* pioc);
// The protocol check with the empty signature, a prefix of every one.
bool devifCheck(HANDLE h);
// Opens a channel as the device channel does, the open (with no access
// rights, or those given) and then the check, and prints "<rest>: open" or
// "<rest>: refused (error N at the open|check)".
HANDLE devifOpen(const char* szRest, DWORD dwAccess = 0);
