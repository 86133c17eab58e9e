/*
 * Both overflow and xsputn append to _sgLine and call pass at each newline, and pass writes the
 * whole line under one process-wide SRWLOCK before emptying it, so a partial line waits in this
 * object until its end comes.
 */
#include "loglines.h"

#include <cstring>

#include "kvwindows.h"

namespace {

// The library's log lock: held while one line goes into the shared buffer.
SRWLOCK srwLog = SRWLOCK_INIT;

class LogLock {
public:
    LogLock() { AcquireSRWLockExclusive(&srwLog); }
    ~LogLock() { ReleaseSRWLockExclusive(&srwLog); }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
};

}  // namespace

LogLines::LogLines(std::streambuf* psbLog) : _psbLog(psbLog) {}

int LogLines::overflow(int ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    _sgLine += c;
    if (c == '\n')
        pass();
    return ch;
}

std::streamsize LogLines::xsputn(const char* pch, std::streamsize n)
{
    // A negative count is taken as zero: nothing is appended and 0 is returned.
    const char* pchEnd = pch + (n > 0 ? n : 0);
    while (pch < pchEnd) {
        const void* pvNl = std::memchr(pch, '\n', static_cast<size_t>(pchEnd - pch));
        const char* pchNext = pvNl ? static_cast<const char*>(pvNl) + 1 : pchEnd;
        _sgLine.append(pch, pchNext);
        pch = pchNext;
        // For "ab\ncd", "ab\n" is passed at once and "cd" stays for a later newline.
        if (pvNl)
            pass();
    }
    return n > 0 ? n : 0;
}

void LogLines::pass()
{
    // With no shared buffer the line is still cleared, so nothing piles up.
    if (_psbLog) {
        LogLock lk;
        _psbLog->sputn(_sgLine.data(), static_cast<std::streamsize>(_sgLine.size()));
        _psbLog->pubsync();
    }
    _sgLine.clear();
}
