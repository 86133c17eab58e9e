/*
 * Drives instance 0 alone: init, every parameter, then for each burst arm, trigger, polling and
 * reading both counts. Each failing step ends the run through fail, with the instance's error text
 * and its diagnostic number as the code.
 */
#include "hixburst_run.h"

#include <cstdio>

#include "hix_burst.h"

namespace hixburst {

namespace {

// Passes of one burst before the demo gives up on it.
const long cPassesMax = 10000000;

int failStatus(int i) { return fail(hix_errortext(i), std::to_string(hix_diagcode(i))); }

// A rate of 0 is shown as "none".
std::string rate(uint64_t hz) { return hz ? std::to_string(hz) + " Hz" : "none"; }

int setParams(const Options& opt)
{
    for (const ParamValue& p : opt.params) {
        int r = p.fDouble ? hix_burst_set_param_double(0, p.sgName.c_str(), p.rd)
                          : hix_burst_set_param_int(0, p.sgName.c_str(), p.n);
        // Stops at the first parameter the instance rejects, so later ones are not set.
        if (r != 0)
            return -1;
    }
    return 0;
}

}  // namespace

int fail(const std::string& sgText, const std::string& sgCode)
{
    std::printf("error: %s (code %s)\n", sgText.c_str(), sgCode.c_str());
    return 1;
}

void printSetup(const std::string& sgModel, const std::vector<uint8_t>& mpbId, const Options& opt)
{
    // Byte 4 is printed before byte 3: bytes 0x03 at index 3 and 0x73 at index 4 give "0x7303"; a
    // missing byte prints as 00.
    std::printf("board: %s in slot 0, model 0x%02x%02x\n", sgModel.c_str(), mpbId.size() > 4 ? mpbId[4] : 0,
                mpbId.size() > 3 ? mpbId[3] : 0);
    std::printf("inputs: input0=%s input1=%s\n", rate(opt.input0Hz).c_str(), rate(opt.input1Hz).c_str());
    std::printf("params: %s%s\n", paramText(opt.params).c_str(), opt.fSim ? " (simulation on)" : "");
    std::fflush(stdout);
}

int runBursts(const Options& opt, const std::function<void()>& unplug)
{
    if (hix_burst_init(0, opt.fSim ? 1 : 0) != 0)
        return failStatus(0);
    if (setParams(opt) != 0)
        return failStatus(0);
    for (int k = 1; k <= opt.cBursts; ++k) {
        if (hix_burst_arm(0) != 0 || hix_burst_trigger(0) != 0)
            return failStatus(0);
        if (k == 1 && opt.eFault == FaultKind::Unplug)
            unplug();
        int r = 1;
        long cPass = 0;
        // cPass is checked before it is incremented, so at most cPassesMax passes run; if the last
        // still returns 1, r stays 1.
        while (r == 1 && cPass++ < cPassesMax)
            r = hix_burst_loop(0);
        if (r < 0)
            return failStatus(0);
        // Here the code is the burst number, not the instance's diagnostic number.
        if (r != 0)
            return fail("burst not complete after " + std::to_string(cPassesMax) + " passes", std::to_string(k));
        // Starting at -1 keeps the printed line meaningful for a count the call does not fill.
        int n0 = -1, n1 = -1;
        if (hix_burst_get_counts(0, &n0, &n1) != 0)
            return failStatus(0);
        std::printf("burst %d: count0=%d count1=%d\n", k, n0, n1);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace hixburst
