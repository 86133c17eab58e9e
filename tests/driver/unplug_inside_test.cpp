// The bus's report that the board went away (a surprise removal, or the
// unplug that deletes it) asked for on a thread the manager cannot let wait:
// on a start's own thread, from each named point of either board's start (a
// first start, a restart, a restart with a handle open); and from a
// dispatch routine's hook, a thread holding the board's remove lock, while a
// removal on another thread waits for that lock. The manager runs the report
// once the request inside the stack has returned: nothing enters the driver
// while the report is asked for, nothing waits for itself, every request
// ends once, and the board is removed (and deleted by an unplug).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "pci_support.h"

namespace {

using drvtest::RemovalAfterCount;
using kvtest::JoiningThread;

enum class Report { SurpriseRemoval, Unplug };
enum class Start { First, Restart, RestartWithAHandle };

// Asks for the report once, on the thread marked, when it passes the point,
// and counts the plug-and-play requests that enter the driver on that thread
// while the report is asked for. One at a time; the driver's hook while it
// lives.
class ReportAtPoint {
public:
    ReportAtPoint(WmPoint ePoint, std::function<void()> report) : _ePoint(ePoint), _report(std::move(report))
    {
        s_p = this;
        wmSetPointHook(atPoint);
    }
    ~ReportAtPoint()
    {
        wmSetPointHook(nullptr);
        s_p = nullptr;
    }
    ReportAtPoint(const ReportAtPoint&) = delete;
    ReportAtPoint& operator=(const ReportAtPoint&) = delete;

    static void mark(bool f) { t_fMarked = f; }
    bool isAsked() const { return _fAsked; }  // the thread came to the point
    bool isReported() const { return _fReported; }
    int cNested() const { return _cNested; }

private:
    static void atPoint(WmPoint ePoint)
    {
        ReportAtPoint* p = s_p.load();
        if (!p)
            return;
        if (t_fReporting && ePoint == eWmPointPnp)
            ++p->_cNested;
        if (t_fMarked && ePoint == p->_ePoint && !p->_fAsked.exchange(true)) {
            t_fReporting = true;
            p->_report();
            t_fReporting = false;
            p->_fReported = true;
        }
    }

    static inline std::atomic<ReportAtPoint*> s_p{nullptr};
    static inline thread_local bool t_fMarked = false;
    static inline thread_local bool t_fReporting = false;
    const WmPoint _ePoint;
    const std::function<void()> _report;
    std::atomic<bool> _fAsked{false};
    std::atomic<bool> _fReported{false};
    std::atomic<int> _cNested{0};
};

struct AtStart {
    Start eStart;
    WmPoint ePoint;
    Report eReport;
};

const char* pointName(WmPoint e)
{
    switch (e) {
    case eWmPointPnp: return "AtItsEntry";
    case eWmPointUsbSelectConfiguration: return "BeforeSelectConfiguration";
    case eWmPointUsbIdleDownload: return "BeforeIdleDownload";
    case eWmPointUsbDownload: return "InsideIdleDownload";
    case eWmPointBusStart: return "AtItsBeginning";
    case eWmPointBusBound: return "OnceBound";
    default: return "?";
    }
}

const char* reportName(Report e)
{
    return e == Report::Unplug ? "Unplug" : "SurpriseRemoval";
}

std::string nameOf(const AtStart& c)
{
    static const char* const mpszStart[] = {"FirstStart", "Restart", "RestartWithAHandle"};
    return std::string(reportName(c.eReport)) + "Inside" + mpszStart[static_cast<int>(c.eStart)] + pointName(c.ePoint);
}

void PrintTo(const AtStart& c, std::ostream* pos)
{
    *pos << nameOf(c);
}

// Every start at every point of a board's start, with either report.
std::vector<AtStart> atStarts(const std::vector<WmPoint>& mpPoint)
{
    std::vector<AtStart> r;
    for (Report eReport : {Report::SurpriseRemoval, Report::Unplug})
        for (Start eStart : {Start::First, Start::Restart, Start::RestartWithAHandle})
            for (WmPoint ePoint : mpPoint)
                r.push_back(AtStart{eStart, ePoint, eReport});
    return r;
}

template <class Base>
class UnplugInsideTest : public Base {
protected:
    virtual void unplug() = 0;
    virtual std::string rest() const = 0;

    PDEVICE_OBJECT pdo() { return this->pdev->pdo(); }
    std::function<void()> report(Report e)
    {
        if (e == Report::Unplug)
            return [this] { unplug(); };
        return [this] { this->pdev->surpriseRemove(); };
    }
    size_t pnpCount(const char* szMinor) { return this->log().count(std::string("(") + szMinor + ")"); }

    // The board is gone once the handle is closed: removed once, and
    // deleted by an unplug.
    void expectGone(Report eReport)
    {
        EXPECT_EQ(this->fdo(), nullptr) << "removed";
        EXPECT_EQ(pnpCount("IRP_MN_REMOVE_DEVICE"), 1u);
        EXPECT_LE(pnpCount("IRP_MN_SURPRISE_REMOVAL"), 1u);
        if (eReport == Report::Unplug) {
            EXPECT_TRUE(this->k().pnp().pdos().empty()) << "deleted";
        } else {
            EXPECT_EQ(this->k().pnp().state(pdo()), kstub::DevState::Removed);
        }
        EXPECT_EQ(this->k().irpsOutstanding(), 0u);
        EXPECT_TRUE(this->k().problems().empty()) << ::testing::PrintToString(this->k().problems());
    }

    void atStart(const AtStart& c)
    {
        this->plugAndAdd();
        kstub::Kernel& k = this->k();
        HANDLE h = nullptr;
        if (c.eStart != Start::First) {
            ASSERT_EQ(this->start(), STATUS_SUCCESS);
            if (c.eStart == Start::RestartWithAHandle) {
                ASSERT_EQ(this->open(&h, rest()), STATUS_SUCCESS);
            }
            ASSERT_EQ(k.pnp().stop(pdo()), STATUS_SUCCESS);
        }
        size_t cStart = pnpCount("IRP_MN_START_DEVICE");
        {
            ReportAtPoint at(c.ePoint, report(c.eReport));
            ReportAtPoint::mark(true);
            this->start();
            ReportAtPoint::mark(false);
            EXPECT_TRUE(at.isReported()) << "the start did not pass the point";
            EXPECT_EQ(at.cNested(), 0) << "a request entered the driver under the start";
        }
        EXPECT_EQ(pnpCount("IRP_MN_START_DEVICE"), cStart + 1);
        if (h) {
            // The removal waits for the last close.
            EXPECT_EQ(pnpCount("IRP_MN_REMOVE_DEVICE"), 0u);
            EXPECT_EQ(this->close(h), STATUS_SUCCESS);
        }
        expectGone(c.eReport);
    }

    // A read held in its dispatch routine while the manager's plain removal
    // waits for the board's remove lock; the read's thread then reports.
    void inDispatchWhileARemovalWaits(Report eReport)
    {
        this->plugAndAdd();
        ASSERT_EQ(this->start(), STATUS_SUCCESS);
        IO_REMOVE_LOCK* prml = &static_cast<Card*>(this->fdo()->DeviceExtension)->_rml;
        RemovalAfterCount removal(this->k(), pdo());
        ASSERT_TRUE(removal.isCounted());
        HANDLE h = nullptr;
        ASSERT_EQ(this->open(&h, rest()), STATUS_SUCCESS);
        std::atomic<bool> fGo{false};
        std::function<void()> fnReport = report(eReport);
        ReportAtPoint at(eWmPointDispatch, [&] {
            kvtest::eventually([&] { return fGo.load(); });
            fnReport();
        });
        std::atomic<bool> fRead{false};
        JoiningThread reader(
            [&] {
                ReportAtPoint::mark(true);
                char mpch[1024];
                ULONG_PTR cb = 0;
                kstub::io::read(h, mpch, sizeof mpch, &cb);
                fRead = true;
            },
            [&] {
                fGo = true;
                removal.go();
            });
        ASSERT_TRUE(kvtest::eventually([&] { return at.isAsked(); })) << "the read did not come to its dispatch";
        removal.go();
        EXPECT_TRUE(removal.waitsFor(*prml)) << "the removal does not wait for the read";
        fGo = true;
        EXPECT_TRUE(kvtest::eventually([&] { return at.isReported(); }))
            << "the report waits for the removal that waits for its thread";
        EXPECT_EQ(at.cNested(), 0) << "a request entered the driver under the read";
        reader.join();
        EXPECT_TRUE(fRead);
        EXPECT_EQ(removal.result(), STATUS_SUCCESS);
        EXPECT_EQ(this->close(h), STATUS_SUCCESS);
        expectGone(eReport);
    }
};

class UsbUnplugInsideTest : public UnplugInsideTest<drvtest::DriverTest> {
protected:
    void unplug() override { world.usb().unplug(*pdev); }
    std::string rest() const override { return "\\qir\\0"; }
};

class PciUnplugInsideTest : public UnplugInsideTest<drvtest::PciTest> {
protected:
    void unplug() override { world.pci().unplug(*pdev); }
    std::string rest() const override { return "\\pio\\0"; }
};

class UsbReportAtStartTest : public UsbUnplugInsideTest, public ::testing::WithParamInterface<AtStart> {};
class PciReportAtStartTest : public PciUnplugInsideTest, public ::testing::WithParamInterface<AtStart> {};

TEST_P(UsbReportAtStartTest, RunsOnceTheStartHasReturned)
{
    atStart(GetParam());
}

TEST_P(PciReportAtStartTest, RunsOnceTheStartHasReturned)
{
    atStart(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbReportAtStartTest,
                         ::testing::ValuesIn(atStarts({eWmPointPnp, eWmPointUsbSelectConfiguration,
                                                       eWmPointUsbIdleDownload, eWmPointUsbDownload})),
                         [](const ::testing::TestParamInfo<AtStart>& i) { return nameOf(i.param); });

INSTANTIATE_TEST_SUITE_P(Cases, PciReportAtStartTest,
                         ::testing::ValuesIn(atStarts({eWmPointPnp, eWmPointBusStart, eWmPointBusBound})),
                         [](const ::testing::TestParamInfo<AtStart>& i) { return nameOf(i.param); });

class UsbReportInDispatchTest : public UsbUnplugInsideTest, public ::testing::WithParamInterface<Report> {};
class PciReportInDispatchTest : public PciUnplugInsideTest, public ::testing::WithParamInterface<Report> {};

TEST_P(UsbReportInDispatchTest, WhileARemovalWaitsForItIsNotWaitedFor)
{
    inDispatchWhileARemovalWaits(GetParam());
}

TEST_P(PciReportInDispatchTest, WhileARemovalWaitsForItIsNotWaitedFor)
{
    inDispatchWhileARemovalWaits(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbReportInDispatchTest, ::testing::Values(Report::SurpriseRemoval, Report::Unplug),
                         [](const ::testing::TestParamInfo<Report>& i) { return reportName(i.param); });

INSTANTIATE_TEST_SUITE_P(Cases, PciReportInDispatchTest, ::testing::Values(Report::SurpriseRemoval, Report::Unplug),
                         [](const ::testing::TestParamInfo<Report>& i) { return reportName(i.param); });

}  // namespace
