// The demo's simulated board as the options set it: the demo's own board,
// and the one the wine run's bus driver carries (tests/wine).
#pragma once

#include "hixburst_options.h"
#include "sim/ezusb_board.h"

namespace hixburst {

// The input signals, and the faults that act from the open on (error, model,
// overflow).
void prepareBoard(KVdepSim100::EzUsbBoard& board, const Options& opt);

// The unplug fault: the board goes away at the third register read from now.
void unplugDuringBurst(KVdepSim100::EzUsbBoard& board);

// When the environment's KV_BOARD_RECEIVED names a file, the board counts
// from now on what it takes from the host (what it took before is dropped).
void countReceived(KVdepSim100::EzUsbBoard& board);

// When the environment's KV_BOARD_RECEIVED names a file, writes into it what
// the board took from the host (KVdepSim100::receivedText): the wine run
// compares it with what its bus's board took in the same case.
void reportReceived(const KVdepSim100::EzUsbBoard& board);

}  // namespace hixburst
