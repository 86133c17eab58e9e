// The burst-counter demo: boots the stand-in platform with one simulated
// HIX-5316 in slot 0, loads the kavorqir driver and runs burst measurements
// through the flat interface of hix_burst alone.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hix_burst.h"
#include "hixburst_board.h"
#include "hixburst_options.h"
#include "hixburst_run.h"
#include "kv_world.h"
#include "sim/sim_boards.h"

namespace {

// The driver did not load: the loader's reason, kept among the kernel's
// problems, and its status.
int failDriver(kvworld::World& world, std::size_t cProblemsBefore, NTSTATUS st)
{
    std::vector<std::string> vsgProblem = world.kernel().problems();
    std::string sgReason = vsgProblem.size() > cProblemsBefore ? vsgProblem[cProblemsBefore] : "its entry failed";
    char szCode[16];
    std::snprintf(szCode, sizeof szCode, "0x%08X", static_cast<unsigned>(st));
    return hixburst::fail("the driver did not load: " + sgReason, szCode);
}

}  // namespace

int main(int argc, char** argv)
{
    hixburst::Options opt;
    std::string sgError;
    if (!hixburst::parseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &sgError)) {
        std::fprintf(stderr, "hixburst: %s\n%s", sgError.c_str(), hixburst::szUsage);
        return 2;
    }
    if (opt.fHelp) {
        std::fputs(hixburst::szUsage, stdout);
        return 0;
    }

    // The board outlives the world, and the world the board's connections.
    std::unique_ptr<KVdepSim100::EzUsbBoard> pboard = KVdepSim100::makeHix5316();
    hixburst::prepareBoard(*pboard, opt);

    // Nothing here reads the stand-ins' logs: they keep none, so that a long
    // run stays flat (their counts and the problems are still kept).
    pboard->setLogCapacity(0);
    kvworld::World world;
    world.setLogCapacity(0);
    world.plug(*pboard);
    std::size_t cProblems = world.kernel().problems().size();
    NTSTATUS st = world.loadDriver(opt.sgDriver.empty() ? KV_KAVORQIR_MODULE : opt.sgDriver);
    if (st != STATUS_SUCCESS)
        return failDriver(world, cProblems, st);
    // What the board takes from here on is the run's (the driver's start is not).
    hixburst::countReceived(*pboard);
    hixburst::printSetup(pboard->model(), pboard->identity(), opt);

    // Instance 0 is the only one the demo opens, and the one it finishes.
    int rc = hixburst::runBursts(opt, [&] { hixburst::unplugDuringBurst(*pboard); });
    hix_burst_fini(0);
    hixburst::reportReceived(*pboard);
    world.teardown();
    return rc;
}
