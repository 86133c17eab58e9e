// The Windows kernel as the driver sees it, declared with the kernel's names
// and signatures. Layouts are this platform's own; only what a plug-and-play
// driver of this system touches is declared. The stand-in kernel (ntoskrnl)
// implements every function; kv_kernel.h is its harness for tests.
#pragma once

#include <cstdarg>
#include <cstring>

#include "kv_basetypes.h"
#include "devioctl.h"

#ifdef NTOSKRNL_EXPORTS
// Where NTOSKRNL_EXPORTS is defined, the declarations also get default symbol visibility, so they
// stay exported from a shared object built with hidden visibility; elsewhere they only get C
// linkage. Either way the names are unmangled, so a driver and the kernel meet on the kernel's
// plain function names.
#define NTKERNELAPI extern "C" __attribute__((visibility("default")))
#else
#define NTKERNELAPI extern "C"
#endif
#define NTAPI
// NTSYSAPI routines are declared exactly like NTKERNELAPI ones. NTAPI, FASTCALL, IN, OUT and
// OPTIONAL expand to nothing and only annotate signatures.
#define NTSYSAPI NTKERNELAPI
#define FASTCALL
#define IN
#define OUT
#define OPTIONAL
// Casting to void uses the parameter once, which quiets unused-parameter warnings without
// generating code.
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef short CSHORT;
typedef char CCHAR;
// A level fits in one byte: the levels defined below run from 0 to 31.
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// One bit per processor, so a mask covers as many processors as a pointer has bits.
typedef ULONG_PTR KAFFINITY;
typedef ULONG ACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef LONG KPRIORITY;
typedef UCHAR KPROCESSOR_MODE;
typedef ULONG LOGICAL;
// On a little-endian target LowPart overlays the low 32 bits of QuadPart: QuadPart 0x100000002
// reads as LowPart 2 and HighPart 1.
typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// ---------------------------------------------------------------------------
// Status values.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// STATUS_WAIT_0 and STATUS_SUCCESS are the same value, so a wait's result can be compared with
// either.
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
// The top two bits of a status give its severity: 00 success, 10 warning, 11 error. STATUS_TIMEOUT
// and STATUS_PENDING therefore count as successes, so a test for success alone does not tell a
// timed-out wait or a pending request from a finished one.
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
// STATUS_BUFFER_OVERFLOW and STATUS_NO_MORE_ENTRIES are warnings, not errors. ZwQueryValueKey
// below shows the difference: it returns STATUS_BUFFER_OVERFLOW with the fixed part filled, and
// STATUS_BUFFER_TOO_SMALL (an error) with nothing usable.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD ((NTSTATUS)0xC000003BL)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)

// ---------------------------------------------------------------------------
// Interrupt request levels and processor modes.
#define PASSIVE_LEVEL 0
// LOW_LEVEL and PASSIVE_LEVEL are the same level 0.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31

// Both enums use 0 for kernel and 1 for user. KernelMode and UserMode convert to the one-byte
// KPROCESSOR_MODE wherever the routines below take an access or wait mode.
enum { KernelMode = 0, UserMode = 1 };
typedef enum _MODE { KernelModeValue = 0, UserModeValue = 1 } MODE;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

// ---------------------------------------------------------------------------
// Strings and object attributes.
typedef struct _UNICODE_STRING {
    // Three UTF-16 characters give Length 6. As a USHORT it caps a string at 65535 bytes, so at
    // most 32767 whole characters. Since Length bounds the text, Buffer need not hold a zero after
    // it.
    USHORT Length;         // bytes, without a terminating zero
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    // For 8-bit text Length counts characters and bytes alike. STRING and ANSI_STRING are the same
    // type.
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

// Bits for OBJECT_ATTRIBUTES::Attributes.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while(0) wrapper makes the macro a single statement, usable after an unbraced if. p is
// evaluated six times, so pass a plain pointer without side effects. SecurityQualityOfService is
// always set to NULL.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// RtlCopyMemory maps to memcpy, whose ranges must not overlap; overlapping copies need
// RtlMoveMemory. RtlFillMemory takes (destination, length, value), the reverse of memset's last
// two arguments, and the macro swaps them. RtlEqualMemory yields a truth value, not a count of
// matching bytes.
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)

NTKERNELAPI VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
NTKERNELAPI VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source);
// With AllocateDestinationString the buffer comes from the pool (freed by
// RtlFreeUnicodeString / RtlFreeAnsiString); characters above 0x7F become '?'
// on the way to 8-bit text.
NTKERNELAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination,
                                                  PCANSI_STRING Source,
                                                  BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination,
                                                  PCUNICODE_STRING Source,
                                                  BOOLEAN AllocateDestinationString);
NTKERNELAPI VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b,
                                          BOOLEAN CaseInSensitive);
NTKERNELAPI SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T Length);
// The Win32 error number of a status (the mapping kernel32's GetLastError uses).
NTKERNELAPI ULONG RtlNtStatusToDosError(NTSTATUS Status);

// ---------------------------------------------------------------------------
// Debug output and stops. The format follows the platform's rules: %ws, %wZ
// and %S take UTF-16 text, an 'l' size is 32 bits, 'll' and I64 64 bits,
// 'I', 'z', 't' pointer sized, %p prints 16 upper-case hex digits.
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...);
NTKERNELAPI ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
NTKERNELAPI ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list ap);
// KdPrint puts its single argument straight after DbgPrint, so the whole argument list needs its
// own parentheses: KdPrint(("count %d\n", n)) becomes DbgPrint("count %d\n", n).
#define KdPrint(args) DbgPrint args
// Component id and levels for DbgPrintEx and vDbgPrintEx. vDbgPrintEx takes an already started
// va_list, for callers that wrap their own variadic printing.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3

// Records and prints the stop code with its parameters, then ends the process.
NTKERNELAPI __attribute__((noreturn)) VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1,
                                                        ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
// Declared noreturn like KeBugCheckEx, so the compiler treats code after a call as unreachable.
NTKERNELAPI __attribute__((noreturn)) VOID KeBugCheck(ULONG BugCheckCode);

// A probe that refuses a range throws this (the platform's structured
// exception); the driver catches it with KV_TRY / KV_EXCEPT.
struct KvSehException {
    // The status of the refusal, such as STATUS_ACCESS_VIOLATION from MmProbeAndLockPages.
    NTSTATUS Code;
};
// KV_EXCEPT catches by reference without naming the object, so Code cannot be read inside that
// handler. A handler that needs Code writes catch (const KvSehException& e) itself. Exceptions of
// other types pass through both.
#define KV_TRY try
#define KV_EXCEPT catch (const KvSehException&)

// ---------------------------------------------------------------------------
// Interlocked operations.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the value *p held before the store.
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
// The argument order is (target, exchange, comparand), while the builtin takes the expected value
// before the new one. The builtin writes the current value into cmp only when the compare fails,
// so the routine always returns what *p held before. With *p at 4, cmp 4 and v 9, it stores 9 and
// returns 4; with cmp 3 it stores nothing and still returns 4. The exchange succeeded exactly when
// the return equals cmp.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG v, LONG cmp)
{
    __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// Loads of a word or pointer that other threads change with interlocked
// operations: an acquiring one sees what the changing thread did before.
inline LONG ReadAcquire(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// The pointer form of ReadAcquire, with the same ordering.
inline PVOID ReadPointerAcquire(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Returns the pointer that was there before.
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Same contract as InterlockedCompareExchange: the old pointer comes back whether or not v was
// stored, so compare it with cmp to learn which happened.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID v, PVOID cmp)
{
    __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}

// ---------------------------------------------------------------------------
// Dispatcher objects, waits, time.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // one of the KV_OBJ_ values below
    UCHAR Reserved[3];
    LONG SignalState;
} DISPATCHER_HEADER;

// The event codes equal the EVENT_TYPE enumerators (0 and 1). The timer codes are 8 and 9, not
// TIMER_TYPE's 0 and 1.
#define KV_OBJ_NOTIFICATION_EVENT 0
#define KV_OBJ_SYNCHRONIZATION_EVENT 1
#define KV_OBJ_MUTEX 2
#define KV_OBJ_NOTIFICATION_TIMER 8
#define KV_OBJ_SYNCHRONIZATION_TIMER 9

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// An event carries no state beyond its header.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 when free
    PVOID OwnerThread;
    LONG RecursionCount;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _FAST_MUTEX {
    LONG Count;  // 1 free, 0 owned
    PVOID Owner;
    KIRQL OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// Priority boosts for KeSetEvent's Increment and IoCompleteRequest's PriorityBoost.
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex);

// Waits on an event, a mutex or a timer. Timeout null waits for ever: the
// stand-in's wait watchdog then turns a hang into a test failure.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                           KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                            PLARGE_INTEGER Interval);

NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount);
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);

NTKERNELAPI KIRQL KeGetCurrentIrql(void);
// KeRaiseIrql hands back the previous level through OldIrql, and KeRaiseIrqlToDpcLevel returns it.
// That saved level is what KeLowerIrql is given to go back.
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// KeAcquireSpinLock saves the caller's level in *OldIrql, and KeReleaseSpinLock takes it back as
// NewIrql. The AtDpcLevel and FromDpcLevel forms exchange no level and are for callers already at
// DISPATCH_LEVEL.
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------
// Deferred procedure calls, timers, interrupts.
struct _KDPC;
// KDEFERRED_ROUTINE is a function type, not a pointer type, so a routine can be declared with it
// (KDEFERRED_ROUTINE MyDpc;) and checked against the signature. PKDEFERRED_ROUTINE is the pointer.
// The routine types further down follow the same pattern.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    // IoRequestDpc passes its request and context through these two arguments.
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;  // queued and not yet run
    PVOID IoRoutine;         // the device's deferred routine (IoInitializeDpcRequest)
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime;  // platform clock, 100 ns units since start
    // One millisecond is 10,000 of DueTime's 100 ns units, so a period of 250 puts 2,500,000 units
    // between expiries.
    LONG Period;        // milliseconds, 0 for a one-shot timer
    PKDPC Dpc;
    LONG Inserted;
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                 PVOID DeferredContext);
// A queued call runs at DISPATCH_LEVEL as soon as the queuing thread's level
// drops below DISPATCH_LEVEL (at once when it already is below).
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID KeFlushQueuedDpcs(void);

NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Due time: negative relative, positive absolute (100 ns units), 0 at once.
// Expiries are fired by the harness when it moves the clock (kv_kernel.h).
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// Period is in milliseconds as in KTIMER, 0 for a one-shot. DueTime follows the same sign rule as
// KeSetTimer.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

// The interrupt object is opaque: drivers hold only a pointer and use it through the routines
// below.
typedef struct _KINTERRUPT* PKINTERRUPT;
typedef BOOLEAN KSERVICE_ROUTINE(struct _KINTERRUPT* Interrupt, PVOID ServiceContext);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN KSYNCHRONIZE_ROUTINE(PVOID SynchronizeContext);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;
// LevelSensitive and Latched have the values of CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE and
// CM_RESOURCE_INTERRUPT_LATCHED. So an interrupt descriptor's Flags &
// CM_RESOURCE_INTERRUPT_LATCHED is already the mode.
typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

// The new object comes back through InterruptObject. It is the pointer that IoDisconnectInterrupt,
// KeSynchronizeExecution and the interrupt spin lock routines take.
NTKERNELAPI NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject,
                                        PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                                        PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                        KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                                        BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                        BOOLEAN FloatingSave);
NTKERNELAPI VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
NTKERNELAPI BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt,
                                           PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                           PVOID SynchronizeContext);
// Returns the previous level, which KeReleaseInterruptSpinLock takes back as OldIrql.
NTKERNELAPI KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt);
NTKERNELAPI VOID KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql);

// Port I/O: the low 16 bits of the address are the port number.
NTKERNELAPI UCHAR READ_PORT_UCHAR(PUCHAR Port);
// Only the low 16 bits count, so (PUCHAR)0x3F8 and (PUCHAR)0x103F8 name the same port, at every
// width.
NTKERNELAPI USHORT READ_PORT_USHORT(PUSHORT Port);
NTKERNELAPI ULONG READ_PORT_ULONG(PULONG Port);
NTKERNELAPI VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
NTKERNELAPI VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
NTKERNELAPI VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

// ---------------------------------------------------------------------------
// Pool.
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
// Bit masks for ExAllocatePool2. POOL_FLAG_UNINITIALIZED is the request that skips its zeroing.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_NON_PAGED 0x0000000000000040ull
#define POOL_FLAG_PAGED 0x0000000000000100ull
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ull

// Blocks are 16-byte aligned; ExAllocatePoolWithTag fills a new block with
// 0xA5 (never zero), ExAllocatePool2 zeroes it unless asked not to.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------------------
// Memory descriptor lists.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    // MmGetSystemAddressForMdlSafe returns this directly once MDL_MAPPED_TO_SYSTEM_VA or
    // MDL_SOURCE_IS_NONPAGED_POOL is set.
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start of the described range
    // Length of the described range in bytes.
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the range in its first page
} MDL, *PMDL;

// Bits of MdlFlags.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
// MdlMappingNoWrite and MdlMappingNoExecute are ORed into these page priorities within the same
// ULONG.
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// Flags a mapping's page priority may carry (Windows 8 on).
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

#define PAGE_SIZE 0x1000
#define MmGetMdlByteCount(m) ((m)->ByteCount)
#define MmGetMdlByteOffset(m) ((m)->ByteOffset)
// Adds ByteOffset back to the page-aligned StartVa. A range at 0x7000123 has StartVa 0x7000000 and
// ByteOffset 0x123, and the macro gives 0x7000123 again.
#define MmGetMdlVirtualAddress(m) ((PVOID)((PCHAR)((m)->StartVa) + (m)->ByteOffset))

struct _IRP;
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                               BOOLEAN ChargeQuota, struct _IRP* Irp);
NTKERNELAPI VOID IoFreeMdl(PMDL Mdl);
// For UserMode the range must lie in the caller's process: not in the first
// 64 KiB, not past the user half, not wrapping, every page mapped, and
// writable unless the operation is IoReadAccess. A refusal throws
// KvSehException{STATUS_ACCESS_VIOLATION} without touching the memory.
NTKERNELAPI VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
NTKERNELAPI VOID MmUnlockPages(PMDL Mdl);
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
// Priority: a page priority, with MdlMappingNoExecute unless the mapping is
// to be executable (Driver Verifier stops on one that is: here it is listed
// in Kernel::problems() and counted, Memory::executableMappings()).
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);
NTKERNELAPI VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL Mdl);
// If the MDL is already mapped or describes nonpaged pool, this uses the stored address. Otherwise
// it maps the pages: kernel mode, cached, at an address the call picks, with BugCheckOnFailure
// FALSE. Priority passes through unchanged, so callers add MdlMappingNoExecute themselves, as in
// NormalPagePriority | MdlMappingNoExecute.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

// ---------------------------------------------------------------------------
// Resources of a started device.
#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    // Under pack(4) the union starts at offset 4, right after these four header bytes, instead of
    // at the 8 its 64-bit members would otherwise force. Code walking descriptors must step by
    // this struct's sizeof.
    UCHAR Type;
    // Holds a CM_SHARE_DISPOSITION value.
    UCHAR ShareDisposition;
    // The meaning depends on Type: CM_RESOURCE_PORT_ bits for ports, CM_RESOURCE_INTERRUPT_ bits
    // for interrupts.
    USHORT Flags;
    // Type picks the member to read: Port for CmResourceTypePort, Memory for CmResourceTypeMemory,
    // Interrupt for CmResourceTypeInterrupt, DevicePrivate for CmResourceTypeDevicePrivate.
    // Generic, Port and Memory share one layout.
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Declared with one element, but Count descriptors follow in the same block, indexed 0 to
    // Count - 1.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef enum _INTERFACE_TYPE { Internal = 0, Isa = 1, PCIBus = 5, PNPBus = 15 } INTERFACE_TYPE;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    // Each full descriptor ends with its own partial list, so its size depends on that list's
    // Count. List[1] is therefore right only when the first list holds exactly one partial
    // descriptor. With 3 partials, the next full descriptor begins just after
    // PartialDescriptors[2].
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDevicePrivate 0x81
// With CM_RESOURCE_PORT_IO set, a port descriptor is in I/O port space; with it clear, the
// descriptor is memory-mapped registers.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive = 1,
    CmResourceShareDriverExclusive = 2,
    CmResourceShareShared = 3
} CM_SHARE_DISPOSITION;

// ---------------------------------------------------------------------------
// Driver, device and file objects, requests.
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _FILE_OBJECT;
struct _IO_STACK_LOCATION;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                   struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef NTSTATUS IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                       PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef VOID DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef VOID IO_DPC_ROUTINE(PKDPC Dpc, struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                            PVOID Context);
typedef IO_DPC_ROUTINE* PIO_DPC_ROUTINE;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Major codes index DRIVER_OBJECT::MajorFunction, which has IRP_MJ_MAXIMUM_FUNCTION + 1 = 28 slots
// (0x00 to 0x1b). Codes without a name here, such as 0x07, still have a slot.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// IRP_MJ_PNP is also the maximum, so a major code above 0x1b would need IRP_MJ_MAXIMUM_FUNCTION
// raised to stay inside the table.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// A minor code means something only together with its major code. 0x00 is IRP_MN_START_DEVICE
// under IRP_MJ_PNP, IRP_MN_QUERY_ALL_DATA under IRP_MJ_SYSTEM_CONTROL and IRP_MN_WAIT_WAKE under
// IRP_MJ_POWER, so check MajorFunction first.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

// System-control requests (IRP_MJ_SYSTEM_CONTROL): WMI's.
#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// Power requests (IRP_MJ_POWER).
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;
// From PowerDeviceD0 (1) to PowerDeviceD3 (4), a higher number is a lower-powered state.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE;
// Parameters.Power.Type says which member holds the value: SystemState for SystemPowerState,
// DeviceState for DevicePowerState.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;
typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7
} POWER_ACTION;

// Stack location control bits.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The member in use follows the codes: Read or Write for those majors, DeviceIoControl for
    // both device-control majors, Power for IRP_MJ_POWER, WMI for IRP_MJ_SYSTEM_CONTROL,
    // StartDevice for IRP_MN_START_DEVICE under IRP_MJ_PNP. All share the same bytes.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    // DeviceObject and FileObject lie before CompletionRoutine, so
    // IoCopyCurrentIrpStackLocationToNext copies them down. CompletionRoutine and Context are not
    // copied; only IoSetCompletionRoutine writes them.
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

struct KvIrpPrivate;  // the stand-in I/O manager's record of a request

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    // StackCount is the number of locations. CurrentLocation moves together with
    // CurrentStackLocation: IoSkipCurrentIrpStackLocation raises both by one.
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    // Replaced atomically by IoSetCancelRoutine.
    PDRIVER_CANCEL CancelRoutine;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PVOID UserBuffer;
    struct {
        struct {
            // Four pointer-sized slots for the driver that currently holds the request.
            PVOID DriverContext[4];
            PVOID Thread;
            // The location the inline helpers below read. The next lower driver's location lies
            // one element below it in memory.
            PIO_STACK_LOCATION CurrentStackLocation;
            struct _FILE_OBJECT* OriginalFileObject;
        } Overlay;
    } Tail;
    KvIrpPrivate* IoManager;  // who completes the request at the top
} IRP, *PIRP;

// Bits of DEVICE_OBJECT::Flags.
#define DO_VERIFY_VOLUME 0x00000002
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

struct KvDeviceInfo;  // the stand-in kernel's record of a device object

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;  // zero-filled, 16-byte aligned
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    // The device's own DPC. IoRequestDpc queues it with the request and context as its system
    // arguments.
    KDPC Dpc;
    ULONG AlignmentRequirement;
    KvDeviceInfo* Info;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PVOID DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

#define FO_SYNCHRONOUS_IO 0x00000002

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // the part of the open's path behind the device name
    LARGE_INTEGER CurrentByteOffset;
} FILE_OBJECT, *PFILE_OBJECT;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// Locations run downward: the one for the driver called next lies just below the current one.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Moving up one location makes the next location the current one, unchanged, so the lower driver
// sees this driver's parameters as they are. A completion routine set after skipping would land in
// the location this driver itself received.
inline VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies every field up to CompletionRoutine, so Parameters, DeviceObject and FileObject pass
// down, while the next location's CompletionRoutine and Context keep whatever they held. Control
// is copied and then cleared, so the current pending bit does not travel down.
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}
// Writes the next location, so call it after IoCopyCurrentIrpStackLocationToNext. A copy made
// afterwards would overwrite Control and then zero it, dropping these invoke bits, although
// CompletionRoutine and Context, past the copied range, would survive. InvokeOnSuccess TRUE with
// the others FALSE leaves Control at 0x40.
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}
// Marks the location this driver received, not the next one.
inline VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// The exchange returns the routine that was there, so a caller that clears it and gets null back
// knows another exchange took the routine first.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                    ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                    PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                     PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                       PDEVICE_OBJECT TargetDevice);
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID ObReferenceObject(PVOID Object);
NTKERNELAPI VOID ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID IoReuseIrp(PIRP Irp, NTSTATUS Status);
// A request to DeviceObject's stack, completed by the I/O manager: the status
// goes to *IoStatusBlock, Event is set and the request is freed.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                               PVOID InputBuffer, ULONG InputBufferLength,
                                               PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
// The usual names map onto the f-prefixed exports.
#define IoCallDriver(d, i) IofCallDriver((d), (i))
#define IoCompleteRequest(i, b) IofCompleteRequest((i), (b))
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);

NTKERNELAPI VOID IoInitializeDpcRequest(PDEVICE_OBJECT DeviceObject, PIO_DPC_ROUTINE DpcRoutine);
// The request and context become SystemArgument1 and SystemArgument2 of the device's embedded DPC.
// The routine that receives them is the one IoInitializeDpcRequest set up for the device.
inline VOID IoRequestDpc(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeInsertQueueDpc(&DeviceObject->Dpc, Irp, Context);
}

// A remove lock: the routines that use a device, and its removal, which
// waits for them. Drivers reach it only through the routines below.
typedef struct _IO_REMOVE_LOCK {
    BOOLEAN Removed;        // the removal has begun
    // With two holders before the removal begins, IoCount is 3.
    LONG volatile IoCount;  // the holders, and one more until the removal begins
    KEVENT RemoveEvent;     // set once the last holder of a removed lock left
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;

// Drivers call this through the macros below. They pass sizeof(IO_REMOVE_LOCK) as RemlockSize and,
// for an acquire, the caller's file and line.
NTKERNELAPI VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                                          ULONG HighWatermark, ULONG RemlockSize);
// STATUS_SUCCESS, the caller holds the lock; STATUS_DELETE_PENDING once the
// removal has begun (IoReleaseRemoveLockAndWait), and the caller does not.
NTKERNELAPI NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                                           ULONG RemlockSize);
// Each successful acquire is matched by one release. An acquire that returned
// STATUS_DELETE_PENDING holds nothing and is not released.
NTKERNELAPI VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
// By a holder, at PASSIVE_LEVEL, once: no acquire succeeds from here on, and
// it returns when every other holder has released the lock.
NTKERNELAPI VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize);
#define IoInitializeRemoveLock(Lock, AllocateTag, MaxLockedMinutes, HighWatermark) \
    IoInitializeRemoveLockEx((Lock), (AllocateTag), (MaxLockedMinutes), (HighWatermark), sizeof(IO_REMOVE_LOCK))
#define IoAcquireRemoveLock(RemoveLock, Tag) \
    IoAcquireRemoveLockEx((RemoveLock), (Tag), __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLock(RemoveLock, Tag) IoReleaseRemoveLockEx((RemoveLock), (Tag), sizeof(IO_REMOVE_LOCK))
#define IoReleaseRemoveLockAndWait(RemoveLock, Tag) \
    IoReleaseRemoveLockAndWaitEx((RemoveLock), (Tag), sizeof(IO_REMOVE_LOCK))

// ---------------------------------------------------------------------------
// Registry and device properties.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u

// REG_DWORD data is 4 bytes and REG_QWORD data 8. REG_MULTI_SZ holds zero-terminated strings one
// after another, ended by an empty one.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

// Data is declared with one byte but holds DataLength bytes. It starts at offset 12, so a
// REG_DWORD's value ends at byte 16 of the buffer.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// DataOffset counts from the start of this structure. The data lies there, behind the NameLength
// bytes of Name.
typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

// Opens a key of the stand-in's registry by its full path
// (\Registry\Machine\...), or relative to RootDirectory.
NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes);
// A buffer too small for the fixed part gives STATUS_BUFFER_TOO_SMALL, one too
// small for the data STATUS_BUFFER_OVERFLOW (fixed part filled); *ResultLength
// is always the size needed.
NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                   ULONG Type, PVOID Data, ULONG DataSize);
// Closes a handle from ZwOpenKey or IoOpenDeviceRegistryKey.
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);

// Distinct bits, for IoOpenDeviceRegistryKey's DevInstKeyType.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// The key handle comes back through DevInstRegKey and is closed with ZwClose.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// Properties for IoGetDeviceProperty. Text comes zero-terminated in UTF-16, so a three-character
// name needs 8 bytes. A caller can ask once with a small buffer, read the size from *ResultLength
// in the STATUS_BUFFER_TOO_SMALL answer, and ask again.
typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16
} DEVICE_REGISTRY_PROPERTY;

// Text properties come as UTF-16 with their terminating zero; a buffer too
// small gives STATUS_BUFFER_TOO_SMALL with the size needed in *ResultLength.
NTKERNELAPI NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                         DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                         PVOID PropertyBuffer, PULONG ResultLength);
