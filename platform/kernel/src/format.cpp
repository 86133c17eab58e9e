// The platform's formatter, the debug log and the stop routine.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntstrsafe.h"
#include "state.h"

namespace kstub {
namespace {

// The target and the count of characters the whole text needs; what does
// not fit (leaving room for the terminator) is counted, not written.
struct Out {
    char* p;
    std::size_t cb;
    // n grows past the end of the buffer, so after formatting it holds the length the whole text
    // needs, not the count written.
    std::size_t n = 0;
    // Characters still writable before the byte kept for the terminator. With cb 8 and n 5 it is
    // 2, and it is 0 once n reaches cb - 1. With cb 0 it is always 0, so a null target is never
    // touched.
    std::size_t room() const { return n + 1 < cb ? cb - 1 - n : 0; }
    void put(char c)
    {
        // Writes only while a slot before the terminator remains, but counts the character either
        // way.
        if (n + 1 < cb)
            p[n] = c;
        ++n;
    }
    void append(const char* s, std::size_t len)
    {
        // Copies at most what fits but advances n by the full len. Once the buffer is full, later
        // writes are only counted.
        std::size_t k = len < room() ? len : room();
        if (k)
            std::memcpy(p + n, s, k);
        n += len;
    }
    void pad(char c, int k)
    {
        // Width arithmetic can give zero or negative counts; these write and count nothing.
        if (k <= 0)
            return;
        std::size_t len = std::size_t(k);
        std::size_t m = len < room() ? len : room();
        if (m)
            std::memset(p + n, c, m);
        n += len;
    }
};

struct Spec {
    bool fLeft = false, fPlus = false, fSpace = false, fAlt = false, fZero = false;
    int width = 0;
    // -1 means no precision was given. Every test checks prec >= 0, so a negative precision from a
    // '*' argument also means none.
    int prec = -1;
};

enum class Size { Default, Char, Short, Long32, Long64, Ptr, Wide, Narrow, LongDouble };

// len characters of a text, cut at the precision and padded to the width;
// emit(n) writes the first n.
template <typename Emit>
void putPadded(Out& o, const Spec& sp, std::size_t len, Emit emit)
{
    // The precision cuts before the width pads. For example, "%-6.3s" of "hello" gives len 3, padn
    // 3 and "hel   ".
    if (sp.prec >= 0 && std::size_t(sp.prec) < len)
        len = std::size_t(sp.prec);
    int padn = sp.width > int(len) ? sp.width - int(len) : 0;
    if (!sp.fLeft)
        o.pad(' ', padn);
    emit(len);
    if (sp.fLeft)
        o.pad(' ', padn);
}

void putText(Out& o, const Spec& sp, const char* s, std::size_t len)
{
    putPadded(o, sp, len, [&](std::size_t n) { o.append(s, n); });
}

// A terminated string; with a precision no further than it reaches.
void putText(Out& o, const Spec& sp, const char* s)
{
    // strnlen reads no further than the precision, so with a precision an array without a
    // terminator can be printed.
    putText(o, sp, s, sp.prec >= 0 ? strnlen(s, std::size_t(sp.prec)) : std::strlen(s));
}

// Each code unit from 0x80 up becomes one '?', and so does each half of a surrogate pair.
char narrowed(WCHAR c) { return c < 0x80 ? char(c) : '?'; }

// Wide text, narrowed as it goes out: cch characters when fBounded, else up
// to the terminator; with a precision no further than it reaches.
void putWide(Out& o, const Spec& sp, const WCHAR* pw, std::size_t cch, bool fBounded)
{
    std::size_t len = 0;
    if (fBounded)
        len = cch;
    else
        while ((sp.prec < 0 || len < std::size_t(sp.prec)) && pw[len] != 0)
            ++len;
    putPadded(o, sp, len, [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            o.put(narrowed(pw[i]));
    });
}

// The sign comes in fNeg, apart from the magnitude, so the most negative 64-bit value prints
// without overflow.
void putNumber(Out& o, Spec sp, uint64_t mag, bool fNeg, unsigned base, bool fUpper, bool fSigned)
{
    // The digits fill the buffer from its end, most significant first.
    char digits[32];
    // 32 slots hold the longest case, a 64-bit value in octal, which has 22 digits.
    char* const pEnd = digits + sizeof digits;
    char* pd = pEnd;
    const char* set = fUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Constant bases: shifts, or a division the compiler turns into a multiply.
    if (base == 16) {
        for (; mag; mag >>= 4)
            *--pd = set[mag & 15];
    } else if (base == 8) {
        for (; mag; mag >>= 3)
            *--pd = set[mag & 7];
    } else {
        for (; mag; mag /= 10)
            *--pd = char('0' + mag % 10);
    }
    // nd is 0 exactly when mag is 0.
    int nd = int(pEnd - pd);
    int cZero = 0;
    // A given precision means leading zeros up to it and turns off the '0' flag. With precision 0,
    // a zero value prints no digits at all: "%.0d" of 0 gives "".
    if (sp.prec >= 0) {
        if (sp.prec > nd)
            cZero = sp.prec - nd;
        sp.fZero = false;
    } else if (nd == 0) {
        cZero = 1;
    }
    // The prefix holds at most a sign plus "0x", so three slots are enough.
    char prefix[3];
    int np = 0;
    if (fSigned) {
        if (fNeg)
            prefix[np++] = '-';
        else if (sp.fPlus)
            prefix[np++] = '+';
        else if (sp.fSpace)
            prefix[np++] = ' ';
    }
    // '#' adds "0x" only to a nonzero value. For octal it forces one leading zero unless the
    // precision already gave one.
    if (sp.fAlt && nd > 0) {
        if (base == 16) {
            prefix[np++] = '0';
            prefix[np++] = fUpper ? 'X' : 'x';
        } else if (base == 8 && cZero == 0) {
            cZero = 1;
        }
    }
    // Worked example: "%#08x" of 255 gives np 2, cZero 0, nd 2, len 4 and padn 4. It prints the
    // prefix, then the '0' padding, then the digits: "0x0000ff".
    int len = np + cZero + nd;
    int padn = sp.width > len ? sp.width - len : 0;
    // Space padding goes before the sign or prefix, while '0' padding goes after it. Left
    // justification puts spaces at the end instead.
    if (!sp.fLeft && !sp.fZero)
        o.pad(' ', padn);
    for (int i = 0; i < np; ++i)
        o.put(prefix[i]);
    if (!sp.fLeft && sp.fZero)
        o.pad('0', padn);
    o.pad('0', cZero);
    o.append(pd, std::size_t(nd));
    if (sp.fLeft)
        o.pad(' ', padn);
}

// A width or precision written as digits; one beyond an int is the largest.
int readCount(const char*& q)
{
    int n = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        int d = *q - '0';
        // Saturates instead of wrapping: a width such as 99999999999 becomes INT_MAX. The test n >
        // (INT_MAX - d) / 10 detects that n * 10 + d would pass INT_MAX.
        n = n > (INT_MAX - d) / 10 ? INT_MAX : n * 10 + d;
    }
    return n;
}

}  // namespace

// vformat, and the first size prefix met that the kernel's formatter of
// older releases may not know (t, z, j, hh) in *pszOdd, when given.
int vformatNoting(char* target, std::size_t cb, const char* fmt, va_list apIn, const char** pszOdd)
{
    va_list ap;
    // Works on a copy, so the caller's list is left where it was.
    va_copy(ap, apIn);
    Out o{target, cb};
    for (const char* q = fmt; *q; ++q) {
        if (*q != '%') {
            const char* e = q;
            while (*e && *e != '%')
                ++e;
            o.append(q, std::size_t(e - q));
            // The run of literal text is appended in one call. q is set to e - 1 because the
            // loop's ++q then lands on the '%' or the terminator.
            q = e - 1;
            continue;
        }
        // start is kept so that an unknown directive can be echoed and a floating directive
        // re-read as written.
        const char* start = q++;
        Spec sp;
        // Flags may come in any order and may repeat.
        for (;; ++q) {
            if (*q == '-')
                sp.fLeft = true;
            else if (*q == '+')
                sp.fPlus = true;
            else if (*q == ' ')
                sp.fSpace = true;
            else if (*q == '#')
                sp.fAlt = true;
            else if (*q == '0')
                sp.fZero = true;
            else
                break;
        }
        if (*q == '*') {
            sp.width = va_arg(ap, int);
            if (sp.width < 0) {
                sp.fLeft = true;
                // A negative '*' width means left justification with its magnitude. INT_MIN is
                // mapped to INT_MAX because negating it would overflow.
                sp.width = sp.width == INT_MIN ? INT_MAX : -sp.width;
            }
            ++q;
        } else {
            sp.width = readCount(q);
        }
        if (*q == '.') {
            ++q;
            if (*q == '*') {
                sp.prec = va_arg(ap, int);
                ++q;
            } else {
                sp.prec = readCount(q);
            }
        }
        Size sz = Size::Default;
        // Only the first odd prefix is recorded. It is checked before the prefix is consumed
        // below. A bare 'I' also maps to Ptr but is not noted.
        if (pszOdd && !*pszOdd)
            *pszOdd = q[0] == 'h' && q[1] == 'h' ? "hh" : *q == 't' ? "t" : *q == 'z' ? "z" : *q == 'j' ? "j" : nullptr;
        // Order matters: "hh" is tested before 'h', "ll" before 'l', and "I64" and "I32" before a
        // bare 'I'.
        if (q[0] == 'h' && q[1] == 'h') {
            sz = Size::Char;
            q += 2;
        } else if (q[0] == 'h') {
            sz = Size::Short;
            ++q;
        } else if (q[0] == 'l' && q[1] == 'l') {
            sz = Size::Long64;
            q += 2;
        } else if (q[0] == 'l') {
            sz = Size::Long32;
            ++q;
        } else if (q[0] == 'w') {
            sz = Size::Wide;
            ++q;
        } else if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
            sz = Size::Long64;
            q += 3;
        } else if (q[0] == 'I' && q[1] == '3' && q[2] == '2') {
            sz = Size::Long32;
            q += 3;
        } else if (q[0] == 'I' || q[0] == 'z' || q[0] == 't') {
            sz = Size::Ptr;
            ++q;
        } else if (q[0] == 'j') {
            sz = Size::Long64;
            ++q;
        } else if (q[0] == 'L') {
            sz = Size::LongDouble;
            ++q;
        }
        char conv = *q;
        // A format that ends inside a directive stops here, and the partial directive is not
        // written.
        if (!conv)
            break;
        switch (conv) {
        case '%':
            o.put('%');
            break;
        case 'd':
        case 'i': {
            int64_t v;
            if (sz == Size::Long64 || sz == Size::Ptr)
                v = va_arg(ap, long long);
            else if (sz == Size::Short)
                v = short(va_arg(ap, int));
            else if (sz == Size::Char)
                v = static_cast<signed char>(va_arg(ap, int));
            else
                v = va_arg(ap, int);
            // The negation is done in unsigned arithmetic, so INT64_MIN gives the magnitude
            // 9223372036854775808 without overflow.
            uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            putNumber(o, sp, mag, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            if (sz == Size::Long64 || sz == Size::Ptr)
                v = va_arg(ap, unsigned long long);
            else if (sz == Size::Short)
                v = uint16_t(va_arg(ap, unsigned));
            else if (sz == Size::Char)
                v = uint8_t(va_arg(ap, unsigned));
            else
                v = va_arg(ap, unsigned);
            unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            putNumber(o, sp, v, false, base, conv == 'X', false);
            break;
        }
        case 'p': {
            // The value is always 16 uppercase hex digits with no "0x": 0x1234 prints as
            // "0000000000001234". The width and '-' still apply, and the fixed precision turns off
            // the '0' flag.
            uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(va_arg(ap, void*)));
            Spec sp2 = sp;
            sp2.prec = 16;
            sp2.fAlt = false;
            putNumber(o, sp2, v, false, 16, true, false);
            break;
        }
        case 'c':
        case 'C': {
            int c = va_arg(ap, int);
            // A wide character, from 'C', "lc" or "wc", is narrowed like narrowed(). A negative
            // value also becomes '?'.
            bool fWide = conv == 'C' || sz == Size::Wide || sz == Size::Long32;
            char ch = fWide ? (c >= 0 && c < 0x80 ? char(c) : '?') : char(c);
            putText(o, sp, &ch, 1);
            break;
        }
        case 's':
        case 'S': {
            // 'S' is wide unless written "hS". 's' is wide only with 'w' or 'l'.
            bool fWide = conv == 'S' || sz == Size::Wide || sz == Size::Long32;
            if (conv == 'S' && sz == Size::Short)
                fWide = false;
            if (fWide) {
                const WCHAR* pw = va_arg(ap, const WCHAR*);
                if (pw)
                    putWide(o, sp, pw, 0, false);
                else
                    putText(o, sp, "(null)");
            } else {
                const char* ps = va_arg(ap, const char*);
                putText(o, sp, ps ? ps : "(null)");
            }
            break;
        }
        case 'Z': {
            if (sz == Size::Wide) {
                auto* pus = va_arg(ap, const UNICODE_STRING*);
                if (pus && pus->Buffer)
                    putWide(o, sp, pus->Buffer, pus->Length / 2, true);
                else
                    putText(o, sp, "(null)");
            } else {
                auto* pas = va_arg(ap, const ANSI_STRING*);
                if (pas && pas->Buffer)
                    putText(o, sp, pas->Buffer, pas->Length);
                else
                    putText(o, sp, "(null)");
            }
            break;
        }
        case 'n':
            (void)va_arg(ap, void*);  // not supported by the platform: writes nothing
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // The C library formats the number with the directive as written.
            char f[64];
            // cf covers the directive from '%' through the conversion letter. It is copied so it
            // can be terminated, and a directive of 64 characters or more goes into a std::string.
            std::size_t cf = std::size_t(q + 1 - start);
            std::string fLong;
            const char* pf = f;
            if (cf < sizeof f) {
                std::memcpy(f, start, cf);
                f[cf] = 0;
            } else {
                fLong.assign(start, q + 1);
                pf = fLong.c_str();
            }
            char tmp[512];
            if (sz == Size::LongDouble) {
                long double v = va_arg(ap, long double);
                std::snprintf(tmp, sizeof tmp, pf, v);
            } else {
                double v = va_arg(ap, double);
                std::snprintf(tmp, sizeof tmp, pf, v);
            }
            // The C library's result is limited to 511 characters by tmp before it is appended.
            o.append(tmp, std::strlen(tmp));
            break;
        }
        default:
            // An unknown conversion is copied as written, from '%' on, and takes no argument.
            for (const char* t = start; t <= q; ++t)
                o.put(*t);
            break;
        }
    }
    va_end(ap);
    if (cb > 0)
        target[o.n < cb ? o.n : cb - 1] = 0;
    // Returns the length the whole text needs, capped at INT_MAX. A value of cb or more means the
    // text was cut.
    return o.n < std::size_t(INT_MAX) ? int(o.n) : INT_MAX;
}

int vformat(char* target, std::size_t cb, const char* fmt, va_list ap)
{
    return vformatNoting(target, cb, fmt, ap, nullptr);
}

int format(char* target, std::size_t cb, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vformat(target, cb, fmt, ap);
    va_end(ap);
    return n;
}

std::string formatString(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Two passes: the first measures with a null target and cb 0, and the second formats into n +
    // 1 bytes so the terminator fits. The list is started afresh for each pass.
    int n = vformat(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string r(std::size_t(n) + 1, '\0');
    va_start(ap, fmt);
    vformat(&r[0], r.size(), fmt, ap);
    va_end(ap);
    // Drops the terminator, so size() equals the formatted length.
    r.resize(std::size_t(n));
    return r;
}

namespace detail {

// False when no record is kept and nothing is echoed: the text is not needed.
bool recordTextWanted()
{
    State* ps = curOrNull();
    if (!ps)
        return true;
    std::lock_guard<std::mutex> lk(ps->logMtx);
    // A ring with no capacity keeps nothing. The text is still needed when it is echoed or when a
    // watched string must be looked for.
    return ps->fEcho || ps->records.capacity() > 0 || !ps->watched.empty();
}

// Into the slot of the ring, whose storage a full ring reuses.
void logRecord(const char* text)
{
    State* ps = curOrNull();
    bool fEcho = !ps;
    if (ps) {
        std::lock_guard<std::mutex> lk(ps->logMtx);
        ps->records.pushSlot().assign(text);
        // Each watched string's count rises by one per record that contains it, however many times
        // it appears there.
        for (auto& [s, c] : ps->watched)
            if (std::strstr(text, s.c_str()))
                ++c;
        // The echo setting is read under the lock, and the output is written after the lock is
        // released.
        fEcho = ps->fEcho;
    }
    if (fEcho) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

}  // namespace detail

using namespace detail;

std::vector<std::string> Log::records() const
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    return _s.records.toVector();
}

uint64_t Log::total() const
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    return _s.records.total();
}

std::string Log::text() const
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    std::string r;
    // Records are joined with nothing between them, so a record without a newline runs into the
    // next one.
    for (const auto& s : _s.records)
        r += s;
    return r;
}

// text() takes the lock itself. The split then works on the copy: "a\n\nb\n" gives "a", "" and
// "b", with no empty entry after the last newline.
std::vector<std::string> Log::lines() const
{
    std::string t = text();
    std::vector<std::string> r;
    std::size_t pos = 0;
    while (pos < t.size()) {
        std::size_t nl = t.find('\n', pos);
        if (nl == std::string::npos) {
            r.push_back(t.substr(pos));
            break;
        }
        r.push_back(t.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return r;
}

// Searches the joined text, so a match can span two records.
bool Log::contains(const std::string& s) const { return text().find(s) != std::string::npos; }

// Counts lines that contain s, not occurrences: a line holding s twice counts once.
std::size_t Log::count(const std::string& s) const
{
    std::size_t n = 0;
    for (const auto& l : lines())
        if (l.find(s) != std::string::npos)
            ++n;
    return n;
}

void Log::clear()
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    _s.records.clear();
}

void Log::echo(bool fOn)
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    _s.fEcho = fOn;
}

// Watching a string again resets its count to 0, so the count covers only records logged
// afterwards.
void Log::watch(const std::string& s)
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    for (auto& w : _s.watched)
        if (w.first == s) {
            w.second = 0;
            return;
        }
    _s.watched.emplace_back(s, 0);
}

// A string that is not watched reports 0.
std::size_t Log::seen(const std::string& s) const
{
    std::lock_guard<std::mutex> lk(_s.logMtx);
    for (const auto& w : _s.watched)
        if (w.first == s)
            return w.second;
    return 0;
}

}  // namespace kstub

using namespace kstub;

namespace {

// A format a driver gives the kernel's formatter: the size prefixes t, z, j
// and hh are listed among the problems, as the formatter of older releases
// (Windows 10) may not know them: it prints the prefix as text and takes no
// argument, so the later conversions read the wrong ones.
void noteOddPrefix(const char* szOdd, const char* fmt)
{
    if (szOdd)
        detail::problem(std::string("a format with the size prefix ") + szOdd +
                        ", which the kernel's formatter of Windows 10 may not know: \"" + fmt + "\"");
}

// The same read of a format that is not formatted.
const char* oddPrefixOf(const char* fmt)
{
    // Skips flags, width and precision digits and '*' together. It returns at the first odd
    // prefix, or null when the format has none.
    for (const char* q = fmt; *q; ++q) {
        if (*q != '%')
            continue;
        // "%%" is literal text, and skipping its second '%' keeps it from starting a directive.
        if (*++q == '%')
            continue;
        while (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '.' || *q == '*' || (*q >= '0' && *q <= '9'))
            ++q;
        if (q[0] == 'h' && q[1] == 'h')
            return "hh";
        if (*q == 't' || *q == 'z' || *q == 'j')
            return *q == 't' ? "t" : *q == 'z' ? "z" : "j";
        if (!*q)
            break;
    }
    return nullptr;
}

int driverFormat(char* target, std::size_t cb, const char* fmt, va_list ap)
{
    const char* szOdd = nullptr;
    int n = vformatNoting(target, cb, fmt, ap, &szOdd);
    noteOddPrefix(szOdd, fmt);
    return n;
}

}  // namespace

ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list ap)
{
    char buf[512];  // the platform cuts a debug print at 512 bytes
    // Starts empty, so a record is still pushed when the text is not formatted.
    buf[0] = 0;
    if (detail::recordTextWanted())
        driverFormat(buf, sizeof buf, Format, ap);
    else
        noteOddPrefix(oddPrefixOf(Format), Format);  // not formatted, but read
    // Every print adds a record, even an empty one, so the ring's count includes skipped texts.
    detail::logRecord(buf);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(0, 0, Format, ap);
    va_end(ap);
    return r;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return r;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    // The low 32 bits of P1 to P3 are shown as 12 characters, most significant byte first.
    // Printable bytes are kept, zero bytes become spaces and other bytes become '.'.
    char text[13];
    ULONG_PTR w[3] = {P1, P2, P3};
    for (int i = 0; i < 12; ++i) {
        // i / 4 picks the parameter and (3 - i % 4) * 8 picks the byte: i = 0 gives bits 31 to 24
        // of P1.
        unsigned char c = (w[i / 4] >> ((3 - i % 4) * 8)) & 0xFF;
        text[i] = c >= 0x20 && c < 0x7F ? char(c) : c == 0 ? ' ' : '.';
    }
    text[12] = 0;
    std::fprintf(stderr,
                 "*** STOP 0x%08X (0x%016" PRIX64 ", 0x%016" PRIX64 ", 0x%016" PRIX64 ", 0x%016" PRIX64
                 ")\n*** parameters 1-3 as text \"%s\", parameter 4 = %" PRIu64 "\n",
                 unsigned(BugCheckCode), uint64_t(P1), uint64_t(P2), uint64_t(P3), uint64_t(P4),
                 text, uint64_t(P4));
    std::fflush(stderr);
    // The process ends here and the call never returns.
    std::abort();
}

VOID KeBugCheck(ULONG BugCheckCode) { KeBugCheckEx(BugCheckCode, 0, 0, 0, 0); }

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat,
                             va_list argList)
{
    // A null target, zero size or oversize buffer is rejected before anything is formatted.
    if (!pszDest || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH)
        return STATUS_INVALID_PARAMETER;
    int n = driverFormat(pszDest, cbDest, pszFormat, argList);
    // The text was cut when the needed length n reaches cbDest. For example, cbDest 4 and "hello"
    // give n 5, the stored text "hel" and STATUS_BUFFER_OVERFLOW.
    return std::size_t(n) < cbDest ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    NTSTATUS st = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, ap);
    va_end(ap);
    return st;
}

NTSTATUS RtlStringCbLengthA(NTSTRSAFE_PCSTR psz, size_t cbMax, size_t* pcbLength)
{
    std::size_t n = 0;
    // A null string or a cbMax above the limit fails without reading anything.
    bool fOk = psz && cbMax <= NTSTRSAFE_MAX_CCH;
    if (fOk) {
        n = strnlen(psz, cbMax);
        // Succeeds only when a terminator lies within cbMax bytes, so cbMax 0 always fails. The
        // reported length leaves out the terminator and is 0 on failure.
        fOk = n < cbMax;
    }
    if (pcbLength)
        *pcbLength = fOk ? n : 0;
    return fOk ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
