// Runs the registered benchmarks with the console report and then prints how
// many times slower each measured benchmark is than its baseline, from the
// CPU time per iteration of each (the median when repeated).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Flags of the benchmark library that it exports but its header does not
// declare.
namespace benchmark {
extern int32_t FLAGS_benchmark_repetitions;
extern bool FLAGS_benchmark_list_tests;
}  // namespace benchmark

namespace kvbench {

// Exit statuses of a benchmark program.
enum : int {
    kGoalsMet = 0,     // every goal measured holds
    kGoalMissed = 1,   // one does not
    kNotJudged = 2,    // an argument was refused, or a goal could not be judged
};

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RecordingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    // Not called when the library only lists the benchmarks it would run.
    bool ReportContext(const Context& context) override
    {
        _fRunning = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& r : reports) {
            _sgReported.insert(r.run_name.str());
            if (r.error_occurred) {
                _sgFailed.insert(r.run_name.str());
                continue;
            }
            bool fMedian = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type == Run::RT_Iteration && r.iterations > 0) || fMedian)
                _mps[r.run_name.str()] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
        ConsoleReporter::ReportRuns(reports);
    }
    // CPU seconds per iteration: the median of the repetitions when there
    // are several; 0 when not run or failed.
    double seconds(const std::string& sgName) const
    {
        auto it = _mps.find(sgName);
        return it == _mps.end() || failed(sgName) ? 0.0 : it->second;
    }
    bool failed(const std::string& sgName) const { return _sgFailed.count(sgName) != 0; }
    bool running() const { return _fRunning; }
    // The benchmarks with a report of any kind (a result or a failure).
    const std::set<std::string>& reported() const { return _sgReported; }

private:
    bool _fRunning = false;
    std::map<std::string, double> _mps;
    std::set<std::string> _sgFailed;
    std::set<std::string> _sgReported;
};

// The benchmarks that the filter selects, as the library lists them
// (--benchmark_list_tests), without running them.
inline std::set<std::string> selectedBenchmarks()
{
    class Lister : public benchmark::BenchmarkReporter {
    public:
        bool ReportContext(const Context&) override { return false; }
        void ReportRuns(const std::vector<Run>&) override {}
    };
    std::ostringstream os;
    Lister lister;
    lister.SetOutputStream(&os);
    bool fList = benchmark::FLAGS_benchmark_list_tests;
    benchmark::FLAGS_benchmark_list_tests = true;
    benchmark::RunSpecifiedBenchmarks(&lister);
    benchmark::FLAGS_benchmark_list_tests = fList;
    std::set<std::string> sgSelected;
    std::istringstream is(os.str());
    for (std::string sg; std::getline(is, sg);)
        sgSelected.insert(sg);
    return sgSelected;
}

// A benchmark compared with its baseline, what the comparison shows and the
// goal: at most rGoalMax times the baseline. The baseline is another
// benchmark, or a fixed time in seconds when sBaseline is set (sgBaseline
// then names it).
struct Ratio {
    std::string sgMeasured;
    std::string sgBaseline;
    std::string sgText;
    double rGoalMax = 0;
    double sBaseline = 0;
};

// A ratio as it is printed (two decimals), and whether that printed value
// meets the goal.
struct Verdict {
    char szTimes[32];
    bool fMet;
};

inline Verdict judge(double rTimes, double rGoalMax)
{
    Verdict v{};
    std::snprintf(v.szTimes, sizeof v.szTimes, "%.2f", rTimes);
    v.fMet = std::strtod(v.szTimes, nullptr) <= rGoalMax;
    return v;
}

// Prints the ratio and the verdict of each goal; returns the process's exit
// status (kGoalsMet, kGoalMissed, kNotJudged). A goal whose measured
// benchmark ran without its baseline, one of whose benchmarks failed, or
// whose measured benchmark was selected but gave no result (none of its
// repetitions ran: sgNoResult) is not judged, and says so; one whose measured
// benchmark a filter left out is not judged either, silently. Any other
// benchmark of sgNoResult is named on a line too, and the status is
// kNotJudged.
inline int judgeRatios(const RecordingReporter& rep, const std::vector<Ratio>& vratio,
                       const std::set<std::string>& sgNoResult = {})
{
    int rc = kGoalsMet;
    auto notJudged = [&](const Ratio& r, const std::string& sgWhy) {
        std::printf("%s: goal not judged: %s\n", r.sgMeasured.c_str(), sgWhy.c_str());
        rc = kNotJudged;
    };
    for (const Ratio& r : vratio) {
        if (rep.failed(r.sgMeasured) || rep.failed(r.sgBaseline)) {
            notJudged(r, (rep.failed(r.sgMeasured) ? r.sgMeasured : r.sgBaseline) + " failed");
            continue;
        }
        double sMeasured = rep.seconds(r.sgMeasured);
        double sBase = r.sBaseline > 0 ? r.sBaseline : rep.seconds(r.sgBaseline);
        if (sMeasured <= 0 && sgNoResult.count(r.sgMeasured) != 0) {
            notJudged(r, "it was selected but gave no result");
            continue;
        }
        if (sMeasured <= 0)
            continue;  // not asked for
        if (sBase <= 0) {
            notJudged(r, "its baseline " + r.sgBaseline + " was not run");
            continue;
        }
        Verdict v = judge(sMeasured / sBase, r.rGoalMax);
        std::printf("%s: %s times the time of %s (%s)\n", r.sgMeasured.c_str(), v.szTimes, r.sgBaseline.c_str(),
                    r.sgText.c_str());
        std::printf("%s: goal, a ratio of at most %g: %s\n", r.sgMeasured.c_str(), r.rGoalMax, v.fMet ? "met" : "not met");
        if (!v.fMet && rc == kGoalsMet)
            rc = kGoalMissed;
    }
    // A selected baseline without a result is no success either.
    for (const std::string& sg : sgNoResult) {
        bool fMeasured = false;
        for (const Ratio& r : vratio)
            fMeasured = fMeasured || r.sgMeasured == sg;
        if (!fMeasured) {
            std::printf("%s: selected but gave no result\n", sg.c_str());
            rc = kNotJudged;
        }
    }
    return rc;
}

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& vratio)
{
    benchmark::Initialize(&argc, argv);
    int rc = kNotJudged;
    if (benchmark::FLAGS_benchmark_repetitions < 0) {
        // The library would stop the program on it.
        std::fprintf(stderr, "%s: a repetition count below 0 (--benchmark_repetitions=%d)\n", argv[0],
                     static_cast<int>(benchmark::FLAGS_benchmark_repetitions));
    } else if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
        RecordingReporter rep;
        // None run: the filter matched nothing (the library says so).
        size_t cSelected = benchmark::RunSpecifiedBenchmarks(&rep);
        if (cSelected != 0) {
            // Selected ones that reported nothing (a repetition count of 0):
            // which they are, the library's list says.
            std::set<std::string> sgNoResult;
            if (rep.running() && rep.reported().size() < cSelected) {
                for (const std::string& sg : selectedBenchmarks())
                    if (rep.reported().count(sg) == 0)
                        sgNoResult.insert(sg);
            }
            rc = judgeRatios(rep, vratio, sgNoResult);
        }
    }
    benchmark::Shutdown();
    return rc;
}

}  // namespace kvbench
