// The bridge replaces routines that wine 8's ntoskrnl.exe lacks or answers
// otherwise, for kavorqir.sys alone: it points the driver's imports, bound
// by wine's loader in this process, at its own routines.
#include <windows.h>

#include <cstring>

#include "wine_bridge_host.h"

// Walks the 64-bit import directory of kavorqir.sys as loaded in this process, searching every
// entry for szModule (case-insensitive) for a by-name import equal to szName, and swaps the first
// one found; null when the image is absent or nothing matches.
extern "C" void* bridgePointImport(const char* szModule, const char* szName, void* pfn)
{
    HMODULE h = GetModuleHandleW(L"kavorqir.sys");
    if (!h)
        return nullptr;
    auto* base = reinterpret_cast<BYTE*>(h);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor list ends at an entry whose Name is zero.
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        if (_stricmp(reinterpret_cast<char*>(base + imp->Name), szModule) != 0)
            continue;
        // OriginalFirstThunk holds the names and FirstThunk the bound addresses in step, so one
        // index walks both.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + imp->OriginalFirstThunk);
        auto* iat = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++iat) {
            // Ordinal imports carry no name to compare.
            if (names->u1.Ordinal & IMAGE_ORDINAL_FLAG64)
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(byName->Name), szName) != 0)
                continue;
            DWORD dwOld = 0;
            // The bound table may be read-only; its protection is restored after the write.
            VirtualProtect(&iat->u1.Function, sizeof iat->u1.Function, PAGE_READWRITE, &dwOld);
            void* pfnOld = reinterpret_cast<void*>(iat->u1.Function);
            iat->u1.Function = reinterpret_cast<ULONGLONG>(pfn);
            VirtualProtect(&iat->u1.Function, sizeof iat->u1.Function, dwOld, &dwOld);
            return pfnOld;
        }
    }
    return nullptr;
}
