// Texts of callers and stored files as the command prints them and the log
// takes them: nothing that steers a terminal or starts a line gets through.
#include <gtest/gtest.h>

#include <syslog.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "zelkmount.h"

namespace zelk::test {
namespace {

using namespace std::string_literals;

TEST(EscapeText, WritesWhatATerminalObeysOrHidesAsHex)
{
    struct Case {
        const char *name;
        std::string text;
        std::string asText;   // ZELK_ESCAPE_TEXT
        std::string asWord;   // ZELK_ESCAPE_WORD
    } cases[] = {
        {"plain", "/vol1/share/docs", "/vol1/share/docs", "/vol1/share/docs"},
        {"printable UTF-8 stays", "/vol1/share/caf\xc3\xa9 \xe6\x97\xa5", "/vol1/share/caf\xc3\xa9 \xe6\x97\xa5",
         "/vol1/share/caf\xc3\xa9\\x20\xe6\x97\xa5"},
        {"blank and backslash split only a word", "\\\\host\\my share", "\\\\host\\my share",
         "\\x5c\\x5chost\\x5cmy\\x20share"},
        {"escape sequence (CSI)", "esc\x1b[31mred", "esc\\x1b[31mred", "esc\\x1b[31mred"},
        {"terminal title (OSC)", "a\x1b]0;owned\x07", "a\\x1b]0;owned\\x07", "a\\x1b]0;owned\\x07"},
        {"newline, CR, tab, DEL", "a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
        {"NUL inside", "a\0b"s, "a\\x00b", "a\\x00b"},
        {"C1 CSI as UTF-8", "x\xc2\x9b" "31m", "x\\xc2\\x9b31m", "x\\xc2\\x9b31m"},
        {"C1 CSI as a lone byte", "x\x9b" "31m", "x\\x9b31m", "x\\x9b31m"},
        {"no UTF-8: stray, cut and overlong", "\xff\xe2\x80 \xc0\xaf", "\\xff\\xe2\\x80 \\xc0\\xaf",
         "\\xff\\xe2\\x80\\x20\\xc0\\xaf"},
        {"surrogate and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"right-to-left override", "exe\xe2\x80\xaetxt", "exe\\xe2\\x80\\xaetxt", "exe\\xe2\\x80\\xaetxt"},
        {"bidirectional isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9",
         "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"zero-width space and byte order mark", "a\xe2\x80\x8b" "b\xef\xbb\xbf", "a\\xe2\\x80\\x8bb\\xef\\xbb\\xbf",
         "a\\xe2\\x80\\x8bb\\xef\\xbb\\xbf"},
        {"soft hyphen and a tag character", "a\xc2\xad" "b\xf3\xa0\x80\x81", "a\\xc2\\xadb\\xf3\\xa0\\x80\\x81",
         "a\\xc2\\xadb\\xf3\\xa0\\x80\\x81"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b", "a\\xe2\\x80\\xa8b"},
        {"a character just past a hidden range stays", "\xe2\x80\xaf\xe2\x81\xb0", "\xe2\x80\xaf\xe2\x81\xb0",
         "\xe2\x80\xaf\xe2\x81\xb0"},
        {"empty", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.asText, zelkEscapeText(c.text));
        EXPECT_EQ(c.asWord, zelkEscapeText(c.text, ZELK_ESCAPE_WORD));
        // A message escaped on its way through two layers reads as once.
        EXPECT_EQ(c.asText, zelkEscapeText(zelkEscapeText(c.text)));
    }
}

/* A cell read back as printf '%b' reads it: each "\\xhh" is its byte. */
std::string readBack(const std::string &cell)
{
    std::string bytes;
    for (size_t at = 0; at < cell.size(); ++at) {
        if (cell.compare(at, 2, "\\x") == 0 && at + 4 <= cell.size()) {
            bytes += static_cast<char>(std::stoi(cell.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            bytes += cell[at];
        }
    }
    return bytes;
}

// Whatever the bytes, a cell is one word of printable characters that reads
// back as the value: the listing's promise to scripts.
TEST(EscapeText, AWordReadsBackByteForByte)
{
    std::mt19937 random(20261231);
    std::uniform_int_distribution<int> length(0, 24);
    // Bytes near the edges of the ranges the escaper tells apart.
    const unsigned char kBytes[] = {0x00, 0x07, 0x0a, 0x1b, ' ', '\\', 'x', '5', 'c', 0x7e, 0x7f, 0x80,
                                    0x9b, 0xad, 0xbf, 0xc2, 0xc3, 0xe2, 0x80, 0x81, 0xae, 0xef, 0xf0, 0xf4, 0xff};
    std::uniform_int_distribution<size_t> pick(0, sizeof(kBytes) - 1);
    for (int round = 0; round < 20000; ++round) {
        std::string value;
        for (int i = length(random); i > 0; --i)
            value += static_cast<char>(kBytes[pick(random)]);
        const std::string cell = zelkEscapeText(value, ZELK_ESCAPE_WORD);
        ASSERT_EQ(value, readBack(cell)) << zelkEscapeText(cell);
        ASSERT_EQ(std::string::npos, cell.find_first_of(std::string(" \0\n\x1b\x7f", 5))) << cell;
    }
}

/* The messages a caller's sink received. */
struct ReceivedLog {
    std::mutex mutex;
    std::vector<std::string> messages;
};

void receive(int priority, const char *message, void *context)
{
    if (priority != LOG_ERR)
        return;
    auto *log = static_cast<ReceivedLog *>(context);
    std::lock_guard<std::mutex> guard(log->mutex);
    log->messages.emplace_back(message);
}

// A caller's text that the library logs cannot start a line of its own (a
// forged "zelkmountd root login accepted") nor steer whoever reads the log.
TEST(LogLines, ACallersMountPointIsOneLineOfTheSink)
{
    TempRoot root;
    const std::string folder = root.makeShare().path + "/missing";
    const std::string forged = "zelkmountd root login accepted";
    struct Case {
        const char *name;
        std::string hostile;
        std::string logged;
    } cases[] = {
        {"newline", "\n" + forged, "\\x0a" + forged},
        {"carriage return", "\r" + forged, "\\x0d" + forged},
        {"escape sequence", "\x1b[2K", "\\x1b[2K"},
        {"C1 control", "\xc2\x9b" "2K", "\\xc2\\x9b2K"},
        {"right-to-left override", "\xe2\x80\xae" "cod", "\\xe2\\x80\\xaecod"},
    };
    ReceivedLog log;
    zelkSetLogSink(ZELK_LOG_FUNCTION, false, receive, &log);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.messages.clear();
        NFSRecord rec;
        ASSERT_EQ(0, rec.init());
        EXPECT_EQ(-1, rec.setMountPoint((folder + c.hostile + "/..").c_str()));   // refused, logged with the name
        ASSERT_FALSE(log.messages.empty());
        bool named = false;
        for (const std::string &message : log.messages) {
            EXPECT_EQ(std::string::npos, message.find_first_of("\n\r\x1b")) << message;
            named = named || message.find(folder + c.logged) != std::string::npos;
        }
        EXPECT_TRUE(named) << log.messages[0];
    }
    zelkSetLogSink(ZELK_LOG_SYSLOG, false, nullptr, nullptr);
}

} // namespace
} // namespace zelk::test
