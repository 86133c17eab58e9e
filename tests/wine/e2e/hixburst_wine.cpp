// The burst-counter demo (tools/hixburst: its command line, its lines, its
// run) through hix_burst.dll on wine64: the board is the test bus's simulated
// HIX-5316 below the shipped kavorqir.sys, set up through the bus's control
// device as the demo sets up its own.
#include <cstdio>
#include <string>
#include <vector>

#include "bus_client.h"
#include "hix_burst.h"
#include "hixburst_options.h"
#include "hixburst_run.h"

int main(int argc, char** argv)
{
    hixburst::Options opt;
    std::string sgError;
    if (!hixburst::parseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &sgError) ||
        !opt.sgDriver.empty()) {
        std::fprintf(stderr, "hixburst: %s\n%s", opt.sgDriver.empty() ? sgError.c_str() : "no --driver here",
                     hixburst::szUsage);
        return 2;
    }
    if (opt.fHelp) {
        std::fputs(hixburst::szUsage, stdout);
        return 0;
    }
    BusClient bus;
    KvBusState s{};
    if (!bus.waitReady(60, &s))
        return hixburst::fail("the bus's board is not ready", std::to_string(GetLastError()));
    KvBusCase c{opt.input0Hz, opt.input1Hz, static_cast<int32_t>(opt.eFault), 0};
    if (!bus.setCase(c) || !bus.state(&s))
        return hixburst::fail("the bus's board was not set up", std::to_string(GetLastError()));
    hixburst::printSetup(s.szModel, std::vector<uint8_t>(s.mpbId, s.mpbId + s.cbId), opt);
    int rc = hixburst::runBursts(opt, [&] {
        if (!bus.unplug())
            std::printf("wine run: the unplug fault was not set (error %lu)\n", GetLastError());
    });
    hix_burst_fini(0);
    return rc;
}
