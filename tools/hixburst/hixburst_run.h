// The demo's run through the flat interface of hix_burst: the lines that name
// the set-up, then the bursts. The demo runs it on the stand-in platform, the
// wine run's burst program (tests/wine) through hix_burst.dll.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hixburst_options.h"

namespace hixburst {

// "board: <model> in slot 0, model 0x<code>", "inputs: ...", "params: ...".
void printSetup(const std::string& sgModel, const std::vector<uint8_t>& mpbId, const Options& opt);

// Opens instance 0, sets the parameters and runs the bursts, each printed as
// "burst K: count0=N0 count1=N1"; with the unplug fault, unplug() is called
// once the first burst is triggered. Leaves the instance open. 0, or 1 after
// the line "error: TEXT (code N)".
int runBursts(const Options& opt, const std::function<void()>& unplug);

// The one line of every failure, "error: TEXT (code N)"; returns 1.
int fail(const std::string& sgText, const std::string& sgCode);

}  // namespace hixburst
