// The wine run's installer, run in the run's prefix once the drivers and the
// INF are in place: the kernel services kvbus and kavorqir (demand start;
// kavorqir with "Debug" 0x303: the bus driver loads it before the INF is
// applied, wine_preload.cpp), the root-enumerated device ROOT\KVBUS\0000
// whose service is kvbus (wine's plug-and-play manager starts a root device
// whose service is a driver that loads), then the start of kvbus. Each step
// prints one line; exit status 0 when all succeeded.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>

namespace {

// The class of system devices.
const GUID guidSystem = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// One step's line; the error is the thread's last one.
bool step(const char* szWhat, bool f)
{
    DWORD dwErr = GetLastError();
    std::printf("install: %s: %s", szWhat, f ? "ok\n" : "FAILED");
    if (!f)
        std::printf(" (error %lu)\n", dwErr);
    return f;
}

bool service(SC_HANDLE scm, const wchar_t* wszName, const wchar_t* wszPath)
{
    SC_HANDLE h = CreateServiceW(scm, wszName, wszName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wszPath, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    bool f = h || GetLastError() == ERROR_SERVICE_EXISTS;
    char sz[64];
    std::snprintf(sz, sizeof sz, "service %ls", wszName);
    f = step(sz, f);
    if (h)
        CloseServiceHandle(h);
    return f;
}

bool rootDevice()
{
    static const wchar_t wszHardware[] = L"root\\kvbus\0";
    static const wchar_t wszService[] = L"kvbus";
    HDEVINFO set = SetupDiCreateDeviceInfoList(&guidSystem, nullptr);
    SP_DEVINFO_DATA dev = {};
    dev.cbSize = sizeof dev;
    bool f = step("device ROOT\\KVBUS\\0000",
                  SetupDiCreateDeviceInfoW(set, L"ROOT\\KVBUS\\0000", &guidSystem, nullptr, nullptr, 0, &dev)) &&
             step("its hardware ID",
                  SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID,
                                                    reinterpret_cast<const BYTE*>(wszHardware), sizeof wszHardware)) &&
             step("its registration", SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev)) &&
             step("its service kvbus",
                  SetupDiSetDeviceRegistryPropertyW(set, &dev, SPDRP_SERVICE,
                                                    reinterpret_cast<const BYTE*>(wszService), sizeof wszService));
    SetupDiDestroyDeviceInfoList(set);
    return f;
}

}  // namespace

int main()
{
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!step("service manager", scm != nullptr))
        return 1;
    bool f = service(scm, L"kvbus", L"\\SystemRoot\\System32\\drivers\\kvbus.sys") &&
             service(scm, L"kavorqir", L"\\SystemRoot\\System32\\drivers\\kavorqir.sys");
    DWORD dwDebug = 0x303;
    if (f) {
        LONG lErr = RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\kavorqir", L"Debug",
                                    REG_DWORD, &dwDebug, sizeof dwDebug);
        SetLastError(static_cast<DWORD>(lErr));
        f = step("kavorqir's Debug 0x303", lErr == ERROR_SUCCESS);
    }
    f = f && rootDevice();
    SC_HANDLE h = f ? OpenServiceW(scm, L"kvbus", SERVICE_ALL_ACCESS) : nullptr;
    f = f && step("start of kvbus", h && StartServiceW(h, 0, nullptr));
    if (h)
        CloseServiceHandle(h);
    CloseServiceHandle(scm);
    return f ? 0 : 1;
}
