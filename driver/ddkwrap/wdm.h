// The toolchain's <ddk/wdm.h> for the kernel image, in C++. The toolchain's
// compiler intrinsics (intrin.h, which wdm.h includes) define
// InterlockedBitTestAndSet and InterlockedBitTestAndReset with another
// linkage than wdm.h's own inline versions: the intrinsics' are left out, so
// that wdm.h's stand. ReadAcquire and ReadPointerAcquire, which the driver
// reads shared words with, are missing from it: on x64 a load is an acquire.
// DbgPrint takes its format as the kernel's formatter reads it (GCC's model
// of it, ms_printf), which the build checks.
// MmMapLockedPagesSpecifyCache takes its page priority as a ULONG, as the
// platform declares it, so that it carries the mapping flags (the
// toolchain's header has the enum MM_PAGE_PRIORITY, which cannot hold
// them, and lacks MdlMappingNoExecute).
#pragma once

#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define MmMapLockedPagesSpecifyCache MmMapLockedPagesSpecifyCacheOfTheToolchain
#include <ddk/wdm.h>
#undef MmMapLockedPagesSpecifyCache

extern "C" NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDLX MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                                MEMORY_CACHING_TYPE CacheType, PVOID BaseAddress,
                                                                ULONG BugCheckOnFailure, ULONG Priority);

extern "C" NTSYSAPI ULONG __cdecl DbgPrint(PCSTR Format, ...) __attribute__((format(ms_printf, 1, 2)));

#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

FORCEINLINE LONG ReadAcquire(LONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
