// The burst log with two threads, one on each instance: every line reaches
// the file whole. One thread held while it writes a line (at the line's tick
// count) keeps the other's line out until its own is written; two threads
// that run the whole sequence of calls side by side leave only whole lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>

#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_win32_test.h"
#include "log_rig.h"

namespace hixlogtest {
namespace {

// Holds the first thread that asks for the tick count with its own flag set,
// until the test releases it (or the bounded wait ends); others pass.
class TickHold {
public:
    TickHold()
    {
        kvwin32::setTickCountHook([this] {
            if (!t_fHoldMe)
                return;
            t_fHoldMe = false;
            _fHeld = true;
            kvtest::eventually([this] { return _fRelease.load(); });
        });
    }
    ~TickHold()
    {
        release();
        kvwin32::setTickCountHook(nullptr);
    }
    TickHold(const TickHold&) = delete;
    TickHold& operator=(const TickHold&) = delete;

    // Marks the calling thread as the one to hold.
    static void holdMe() { t_fHoldMe = true; }
    bool waitHeld() const { return kvtest::eventually([this] { return _fHeld.load(); }); }
    void release() { _fRelease = true; }

private:
    static thread_local bool t_fHoldMe;
    std::atomic<bool> _fHeld{false};
    std::atomic<bool> _fRelease{false};
};

thread_local bool TickHold::t_fHoldMe = false;

// Where the text after a line's tick count and its blank begins; npos when
// the line does not begin so.
size_t afterTick(const std::string& sg)
{
    size_t i = 0;
    while (i < sg.size() && std::isdigit(static_cast<unsigned char>(sg[i])))
        ++i;
    return i >= 7 && i < sg.size() && sg[i] == ' ' ? i + 1 : std::string::npos;
}

bool startsWith(const std::string& sg, size_t i, const char* sz) { return sg.compare(i, std::strlen(sz), sz) == 0; }

// A whole line of the log (line end taken off): a status or text line of
// instance 0 or 1, or a repeat notice, behind its tick count.
bool isWholeLine(const std::string& sg)
{
    size_t i = afterTick(sg);
    if (i == std::string::npos)
        return false;
    if (startsWith(sg, i, "last "))
        return sg.find(" repeated ", i) != std::string::npos && sg.size() > 6 &&
               sg.compare(sg.size() - 6, 6, " times") == 0;
    if (!startsWith(sg, i, "[0] ") && !startsWith(sg, i, "[1] "))
        return false;
    size_t j = i + 4;
    while (j < sg.size() && (std::islower(static_cast<unsigned char>(sg[j])) || sg[j] == '_'))
        ++j;
    return j > i + 4 && (startsWith(sg, j, " -> stat=") || startsWith(sg, j, " : ")) &&
           sg.find('[', j) == std::string::npos;
}

class LogThreads : public LogRig {
protected:
    void SetUp() override
    {
        LogRig::SetUp();
        write(cwdLog());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(lib.load());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "logging enabled: kvdiag.log\n");
    }
};

TEST_F(LogThreads, ALineBeingWrittenKeepsTheOtherInstancesLineOut)
{
    kvclock::setManualMs(1000);
    {
        TickHold hold;
        kvtest::JoiningThread tHeld(
            [&] {
                TickHold::holdMe();
                lib.fini(0);
            },
            [&] { hold.release(); });
        ASSERT_TRUE(hold.waitHeld()) << "instance 0's line asks for its tick count";
        std::atomic<bool> fReturned{false};
        kvtest::JoiningThread tBeside(
            [&] {
                lib.fini(1);
                fReturned = true;
            },
            [&] { hold.release(); });
        // The other line either waits for the log or has gone its way.
        EXPECT_TRUE(kvtest::eventually([&] { return fReturned || kvwin32::srwWaiters() == 1; }));
        EXPECT_FALSE(fReturned) << "instance 1's line did not wait for instance 0's";
        hold.release();
        tHeld.join();
        tBeside.join();
    }
    kvclock::setManualMs(2000);
    lib.unload();
    EXPECT_EQ(read(cwdLog()),
              "0001000 [0] hix_fini -> stat=good () 0\n"
              "0001000 [1] hix_fini -> stat=good () 0\n"
              "0002000 ");
}

TEST_F(LogThreads, TwoThreadsOnTheTwoInstancesWriteWholeLines)
{
    // The platform without a board or driver: the open fails, and the calls
    // after it fail or are refused.
    _pworld = std::make_unique<kvworld::World>();
    auto run = [&](int i) {
        for (int k = 0; k < 20; ++k) {
            lib.setInt(i, "CCH", 1);
            lib.init(i, 0);
            lib.arm(i);
            lib.loop(i);
            lib.trigger(i);
            lib.fini(i);
        }
    };
    {
        kvtest::JoiningThread t0([&] { run(0); });
        kvtest::JoiningThread t1([&] { run(1); });
    }
    lib.unload();
    // Whole lines, then the bare prefix of the unload after the last line end.
    std::string sgLog = read(cwdLog());
    size_t iTail = sgLog.rfind('\n') + 1;  // 0 when there is no line end
    std::string sgTail = sgLog.substr(iTail);
    EXPECT_EQ(afterTick(sgTail), sgTail.size()) << "the last bare prefix: " << sgTail;
    std::istringstream is(sgLog.substr(0, iTail));
    std::string sg;
    int mpc[2] = {0, 0};
    while (std::getline(is, sg)) {
        EXPECT_TRUE(isWholeLine(sg)) << "not a whole line: " << sg;
        for (int i = 0; i < 2; ++i)
            if (sg.find("[" + std::to_string(i) + "] hix_fini -> stat=good () 0") != std::string::npos)
                ++mpc[i];
    }
    EXPECT_GT(mpc[0], 0) << "instance 0 wrote";
    EXPECT_GT(mpc[1], 0) << "instance 1 wrote";
}

}  // namespace
}  // namespace hixlogtest
