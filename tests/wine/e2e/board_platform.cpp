// The Linux side of the wine run's programs: the stand-in platform with the
// demo's board, a simulated HIX-5316 (input0 500 kHz, input1 none), in slot 0
// and the kavorqir driver module loaded, as a Windows machine with the board
// and its driver installed. The program's own main, renamed kvAppMain by the
// build, runs inside it: the platform is booted once every static object of
// the program is made (the simulated board's image tables among them). What
// the board took while the program ran goes to KV_BOARD_RECEIVED's file.
#include <cstdio>
#include <memory>

#include "hixburst_board.h"
#include "kv_world.h"
#include "sim/sim_boards.h"

#ifdef KV_APP_MAIN_C
extern "C"
#endif
    int
    kvAppMain();

int main()
{
    std::unique_ptr<KVdepSim100::EzUsbBoard> board = KVdepSim100::makeHix5316();
    hixburst::prepareBoard(*board, hixburst::Options());
    kvworld::World world;
    // The driver key a Windows machine gives the board's device: the USB
    // class's key and the device's number.
    world.plug(*board, 0u, u"{36FC9E60-C465-11CF-8056-444553540000}\\0000");
    NTSTATUS st = world.loadDriver(KV_KAVORQIR_MODULE);
    if (st != STATUS_SUCCESS) {
        std::fprintf(stderr, "board platform: the driver did not load (0x%08X)\n", static_cast<unsigned>(st));
        return 3;
    }
    // The board's figures are the program's (the driver's start is not in them).
    board->countReceived();
    int rc = kvAppMain();
    std::fflush(stdout);
    hixburst::reportReceived(*board);
    // What the stand-in kernel found wrong (a kernel-mode probe of an
    // address the program handed in among it) fails the program.
    kvworld::Report r = world.teardown();
    if (!r.clean()) {
        std::fprintf(stderr, "board platform: the world was not left clean: %s\n", r.text().c_str());
        return rc ? rc : 4;
    }
    return rc;
}
