// The bus driver's log: one DbgPrint record a line, "kvbus: " and the message
// (wine shows DbgPrint on its debugstr channel).
#pragma once

#ifdef __cplusplus
extern "C"
#endif
    void
    kvbusLog(const char* szFmt, ...) __attribute__((format(printf, 1, 2)));
