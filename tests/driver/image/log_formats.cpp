// Formats given to the log routines of the kernel build: the right ones,
// and with WRONG_FORMATS for each routine a size prefix that the kernel's
// formatter does not read (`z`), which the routine's format attribute
// (ms_printf) must refuse under -Werror=format; the C library's model
// (gnu_printf) would take it. check_log_formats.sh reads the lines marked
// "wrong format of <routine>".
#include <ntstrsafe.h>
#include <wdm.h>

#include "wm.h"
#include "wmcard.h"

void rightFormats(const Wm& wm, const Card& card, char* sz, size_t cb, va_list ap, ULONG cItems)
{
    wm.log(1, "%lu items", cItems);
    wm.vlog(1, "%lu items", ap);
    card.log(1, "%lu items", cItems);
    DbgPrint("%lu items", cItems);
    RtlStringCbPrintfA(sz, cb, "%lu items", cItems);
    RtlStringCbVPrintfA(sz, cb, "%lu items", ap);
}

#ifdef WRONG_FORMATS
void wrongFormats(const Wm& wm, const Card& card, char* sz, size_t cb, va_list ap, size_t cItems)
{
    wm.log(1, "%zu items", cItems);                   // wrong format of Wm::log
    wm.vlog(1, "%zu items", ap);                      // wrong format of Wm::vlog
    card.log(1, "%zu items", cItems);                 // wrong format of Card::log
    DbgPrint("%zu items", cItems);                    // wrong format of DbgPrint
    RtlStringCbPrintfA(sz, cb, "%zu items", cItems);  // wrong format of RtlStringCbPrintfA
    RtlStringCbVPrintfA(sz, cb, "%zu items", ap);     // wrong format of RtlStringCbVPrintfA
}
#endif
