// The control device of the test bus driver kvbus.sys, \\.\KvBusControl: what
// the wine run's programs ask of the bus and its simulated board. Every
// request is buffered (METHOD_BUFFERED), so wine copies the blocks both ways.
#pragma once

#include <stdint.h>

#define KVBUS_CONTROL_PATH "\\\\.\\KvBusControl"

// Device type 0x22 (unknown), functions from 0x900, METHOD_BUFFERED, any access.
#define KVBUS_CTL_CODE(f) ((0x22u << 16) | ((f) << 2))
// In: KvBusCase. The board as a case of the demo's runs sets it up: its
// inputs and faults (hixburst's options), every earlier fault cleared.
#define IOCTL_KVBUS_CASE KVBUS_CTL_CODE(0x900u)
// The demo's unplug fault: the board goes away at the third register read
// from now, and the bus then reports it gone.
#define IOCTL_KVBUS_UNPLUG KVBUS_CTL_CODE(0x901u)
// Out: KvBusState.
#define IOCTL_KVBUS_STATE KVBUS_CTL_CODE(0x902u)
// The board goes away now, and the bus reports it gone.
#define IOCTL_KVBUS_GONE KVBUS_CTL_CODE(0x903u)
// In: uint32_t n. From now on every n-th bulk IN pends (0: none, 1: all):
// the bus returns STATUS_PENDING and a work item of its own does the transfer
// and completes it later, as a host controller does.
#define IOCTL_KVBUS_PEND KVBUS_CTL_CODE(0x904u)
// Out: KvBusReceived. What the board took from the host and the bus's counts
// of bulk INs since the last time; both then start anew.
#define IOCTL_KVBUS_RECEIVED KVBUS_CTL_CODE(0x905u)

struct KvBusCase {
    uint64_t input0Hz;
    uint64_t input1Hz;
    int32_t eFault;  // hixburst::FaultKind
    int32_t iReserved;
};

struct KvBusState {
    int32_t fChild;    // the bus reports the board
    int32_t fStarted;  // the board's device was started
    int32_t fGone;     // the board went away
    int32_t eProgram;  // KVdepSim100::ProgramKind of the controller's program
    char szModel[32];
    uint32_t cbId;
    uint8_t mpbId[16];  // the board's identity bytes
};

// The bulk INs the bus did not complete at once, and how each ended.
struct KvBusPended {
    uint32_t cPended;     // pended by the bus (IOCTL_KVBUS_PEND)
    uint32_t cWaited;     // waited: the board had nothing for them yet
    uint32_t cCompleted;  // of both, completed by the bus's work item with the board's answer
    uint32_t cCancelled;  // ended by an abort of their pipe
    uint32_t cFailed;     // ended because the board's device went
    uint32_t cStill;      // still waiting now
};

struct KvBusReceived {
    KvBusPended pended;
    char szText[512];  // KVdepSim100::receivedText of the board
};

// The controller's program, as KVdepSim100::ProgramKind numbers it.
#define KVBUS_PROGRAM_IDLE 2
