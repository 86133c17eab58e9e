/*
 * Sets the simulated board's input signals and its faults from the options, and, when
 * KV_BOARD_RECEIVED names a file, counts what the board takes from the host and writes it there.
 * The variable is read again on each call, so counting and reporting both depend on it being set.
 */
#include "hixburst_board.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/sim_boards.h"

namespace hixburst {

namespace {

// The request type of a register read, where the unplug fault strikes.
const int eTypeQirRead = 7;
// The request type of the open exchange, which the error fault answers.
const int eTypeVaqInit = 6;

}  // namespace

void prepareBoard(KVdepSim100::EzUsbBoard& board, const Options& opt)
{
    board.setSignal(0, KVdepSim100::InputSignal::hertz(opt.input0Hz));
    board.setSignal(1, KVdepSim100::InputSignal::hertz(opt.input1Hz));
    // eFault holds one kind, so at most one of these three faults is set up; the unplug kind is
    // left to unplugDuringBurst.
    if (opt.eFault == FaultKind::Error)
        board.injectFault(KVdepSim100::Fault::errorCode(eTypeVaqInit, 5));
    if (opt.eFault == FaultKind::Model)
        board.setIdentity(KVdepSim100::boardIdentity(0x7303));
    if (opt.eFault == FaultKind::Overflow)
        board.forceFifoWord(0, 0xFFFF);
}

void unplugDuringBurst(KVdepSim100::EzUsbBoard& board)
{
    // skip(2) lets two register reads through, so the third is the one that fails.
    board.injectFault(KVdepSim100::Fault::unplug(eTypeQirRead).skip(2));
}

namespace {

const char* receivedPath()
{
    const char* szPath = std::getenv("KV_BOARD_RECEIVED");
    // An empty value counts as unset, so no file with an empty name is opened.
    return szPath && *szPath ? szPath : nullptr;
}

}  // namespace

void countReceived(KVdepSim100::EzUsbBoard& board)
{
    if (receivedPath())
        board.countReceived();
}

void reportReceived(const KVdepSim100::EzUsbBoard& board)
{
    const char* szPath = receivedPath();
    if (!szPath)
        return;
    std::string sg = KVdepSim100::receivedText(board.received());
    std::FILE* pf = std::fopen(szPath, "w");
    // A failed open, write or close gives one line on stderr and does not change the run's result.
    if (!pf || std::fputs(sg.c_str(), pf) < 0 || std::fclose(pf) != 0)
        std::fprintf(stderr, "hixburst: what the board received was not written to %s\n", szPath);
}

}  // namespace hixburst
