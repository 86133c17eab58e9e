// The two halves of the test bus driver kvbus.sys. Under wine a driver runs
// in winedevice.exe, a process of the emulated user mode: the kernel half
// (compiled against the toolchain's wdm.h) is the bus driver, the host half
// (compiled against windows.h) carries the project's simulated board, built
// from sim/ for Windows, behind this C interface.
#pragma once

#include "kvbus_control.h"

#ifdef __cplusplus
extern "C" {
#endif

// The result of a board call: usbsim::UsbXfer, in its order.
enum { KVH_OK, KVH_PENDING, KVH_STALL, KVH_NORESPONSE, KVH_BABBLE };

// One lock around the board and the bus's list of waiting bulk INs.
void kvh_lock(void);
void kvh_unlock(void);

// The demo's board (a HIX-5316, input0 500 kHz, input1 none), made when the
// bus starts.
void kvh_board_make(void);
// The board went away (the unplug fault struck): every transfer answers
// KVH_NORESPONSE.
int kvh_board_gone(void);

unsigned kvh_device_descriptor(unsigned char* p, unsigned cbMax);
unsigned kvh_config_descriptor(unsigned iConfig, unsigned char* p, unsigned cbMax);
int kvh_set_configuration(unsigned uValue);
int kvh_set_interface(unsigned iInterface, unsigned iAlternate);
int kvh_vendor_out(unsigned bRequest, unsigned wValue, unsigned wIndex, const void* p, unsigned cb);
int kvh_bulk_out(unsigned bEndpoint, const void* p, unsigned cb);
int kvh_bulk_in(unsigned bEndpoint, void* p, unsigned cbMax, unsigned* pcb);

// The control device's requests (kvbus_control.h): a case's board, the
// unplug fault, the board gone at once, the board's part of the state.
void kvh_set_case(const struct KvBusCase* pcase);
void kvh_unplug_during_burst(void);
void kvh_unplug_now(void);
void kvh_board_state(struct KvBusState* pstate);
// What the board took from the host since the last call, as text (cut to
// cchMax - 1 characters); its count starts anew.
void kvh_board_received(char* sz, unsigned cchMax);

#ifdef __cplusplus
}
#endif
