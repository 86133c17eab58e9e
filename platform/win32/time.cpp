// Win32 time calls over the platform clock.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kv_clock.h"
#include "kv_win32_test.h"

namespace {

std::atomic<bool> g_fTickHook{false};
std::mutex g_mtxHook;
std::shared_ptr<const std::function<void()>> g_pfnTickHook;

}  // namespace

DWORD WINAPI GetTickCount(void)
{
    if (g_fTickHook.load()) {
        std::shared_ptr<const std::function<void()>> pfn;
        {
            std::lock_guard<std::mutex> lk(g_mtxHook);
            pfn = g_pfnTickHook;
        }
        if (pfn)
            (*pfn)();
    }
    return DWORD(kvclock::nowMs());
}

ULONGLONG WINAPI GetTickCount64(void) { return kvclock::nowMs(); }

void WINAPI Sleep(DWORD dwMilliseconds)
{
    kvclock::delay100ns(uint64_t(dwMilliseconds) * kvclock::kUnitsPerMs);
}

namespace kvwin32 {

void setTickCountHook(std::function<void()> f)
{
    auto pfn = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
    std::lock_guard<std::mutex> lk(g_mtxHook);
    g_fTickHook.store(pfn != nullptr);
    g_pfnTickHook = std::move(pfn);
}

}  // namespace kvwin32
