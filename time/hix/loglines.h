// One instance's way into the shared burst log: what the instance writes is
// collected here into lines, and each whole line goes on to the shared log
// buffer under the library's one log lock, followed by a sync of that
// buffer. So the lines of the two instances never mix, also when two threads
// write, and a repeat notice that a line brings out is written whole too.
#pragma once

#include <streambuf>
#include <string>

class LogLines : public std::streambuf {
public:
    // psbLog: the shared buffer, not owned; null takes nothing.
    explicit LogLines(std::streambuf* psbLog);

    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

protected:
    // No put area: every byte comes here. Text after the last line end stays
    // until its line end comes.
    int overflow(int ch) override;
    std::streamsize xsputn(const char* pch, std::streamsize n) override;

private:
    // Hands the collected line on under the lock and empties it.
    void pass();

    std::streambuf* _psbLog;
    std::string _sgLine;
};
