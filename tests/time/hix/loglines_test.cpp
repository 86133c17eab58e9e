// An instance's way into the shared log: only whole lines reach the shared
// buffer, each in one block and followed by a sync; text without its line
// end stays behind.
#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "loglines.h"

namespace {

// The shared buffer's view: each block written and each sync, in order.
class Recorder : public std::streambuf {
public:
    std::vector<std::string> _vsg;

protected:
    int overflow(int ch) override
    {
        _vsg.push_back(std::string(1, traits_type::to_char_type(ch)));
        return ch;
    }
    std::streamsize xsputn(const char* pch, std::streamsize n) override
    {
        _vsg.push_back(std::string(pch, static_cast<size_t>(n)));
        return n;
    }
    int sync() override
    {
        _vsg.push_back("<sync>");
        return 0;
    }
};

TEST(LogLines, OnlyWholeLinesGoOnEachFollowedByASync)
{
    const struct Case {
        const char* name;
        std::vector<std::string> vsgWrites;  // "\n" alone: std::endl
        std::vector<std::string> vsgSeen;
    } cases[] = {
        {"a line in pieces", {"[0] ", "hix_fini", " -> ", "\n"}, {"[0] hix_fini -> \n", "<sync>"}},
        {"two lines in one block", {"x\ny\n"}, {"x\n", "<sync>", "y\n", "<sync>"}},
        {"a line end in the middle", {"x\ny", "\n"}, {"x\n", "<sync>", "y\n", "<sync>"}},
        {"no line end", {"a", "b"}, {}},
        {"an empty line", {"\n"}, {"\n", "<sync>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        {
            LogLines ll(&rec);
            std::ostream os(&ll);
            os.setf(std::ios::unitbuf);
            for (const std::string& sg : c.vsgWrites) {
                if (sg == "\n")
                    os << std::endl;
                else
                    os << sg;
            }
            EXPECT_TRUE(os.good());
        }
        EXPECT_EQ(rec._vsg, c.vsgSeen);
    }
}

TEST(LogLines, SingleCharactersAndNumbersMakeTheSameLine)
{
    Recorder rec;
    LogLines ll(&rec);
    std::ostream os(&ll);
    os << '[' << 1 << "] count=" << 4096 << ' ' << 0 << ' ' << '\n';
    EXPECT_EQ(rec._vsg, (std::vector<std::string>{"[1] count=4096 0 \n", "<sync>"}));
}

}  // namespace
