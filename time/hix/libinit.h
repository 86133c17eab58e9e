// The static objects of the burst library: the instance table and the log
// set-up that starts the instances, both built at load after the protocol
// objects of the board access and destroyed before them.
#pragma once

#include <iosfwd>
#include <string>

#include "stdapihix.h"

class LibInitializer {
public:
    static const int CNT_ELEM = 2;

    LibInitializer() : _mppos{} {}

    static bool bad_index(int i) { return i < 0 || i > CNT_ELEM - 1; }
    // Instance i gets mppos[i] (null: no log; a null array: none has one).
    int initlib(std::ostream* const* mppos);
    int finilib();

    std::ostream* _mppos[CNT_ELEM];
    StdApiHixBurst mpta[CNT_ELEM];
};

class LogbufDm;
class LogLines;

// The log of the instances, shared by both: on when a log file is found
// (logfile.h). Each instance writes to its own stream in _mppos, over its
// own LogLines in _mpll, which hands each whole line at once to the log
// buffer _plb under the library's log lock (loglines.h); _plb collapses
// repeats, puts the tick count in front and appends to the file through
// _pof. The log is looked for once, when this object is built at load (after
// the instances, which it starts); it is taken down at unload, after both
// instances have closed their boards.
class GlobalInitializer {
public:
    GlobalInitializer();
    ~GlobalInitializer();
    GlobalInitializer(const GlobalInitializer&) = delete;
    GlobalInitializer& operator=(const GlobalInitializer&) = delete;

    std::ostream* _pof;  // the log file, opened for appending; null when off
    LogbufDm* _plb;      // the log buffer in front of it; null when off
    LogLines* _mpll[LibInitializer::CNT_ELEM];        // each instance's lines; null when off
    std::ostream* _mppos[LibInitializer::CNT_ELEM];   // each instance's stream; null when off

private:
    // Opens the found log file for appending and builds the chain; the log
    // stays off when the file cannot be written.
    void openLog(const std::string& sgPath);
};

extern LibInitializer li;
extern GlobalInitializer gi;

int initlib(std::ostream* const* mppos);
int finilib();
// Instance i of the table, without a range check.
StdApiHixBurst* pta(int i);
