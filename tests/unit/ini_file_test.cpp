// INI files of the platform: round trip of every text the writer accepts,
// refusals that leave the file alone, malformed files named by file and line,
// missing and unreadable files, the parsed-file cache and the descriptors
// it must not keep.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "zelkcore.h"

namespace zelk::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Holds a list for one scope. Library calls get the address of the pointer, so the destructor
// frees whatever pointer stands there at the end. Never copy one: both copies would free the same
// list.
struct OwnedList {
    MOXI_SZ_LIST *list = MOXICSzListAlloc(1024);
    ~OwnedList() { MOXICSzListFree(list); }
};
// The same ownership for a hash, with the same rule against copies.
struct OwnedHash {
    MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
    ~OwnedHash() { MOXICSzHashFree(hash); }
};

// Turns the pairs into a hash and appends them to the file as one section. A pair the hash refuses
// gives -100, which no test expects, so a failure while preparing is not mistaken for the
// library's own -1.
int addSection(const std::string &path, const std::string &name, const Pairs &pairs)
{
    OwnedHash owned;
    for (const auto &[key, value] : pairs)
        if (MOXICSzHashSetValue(&owned.hash, key.c_str(), value.c_str()) != 0)
            return -100;
    return MOXICFileAddSection(path.c_str(), name.c_str(), owned.hash, 0);
}

// Copies a hash out as pairs, looking up each enumerated key. The pairs keep the order of the
// enumeration, and since tests compare whole vectors, they count on keys coming back in the order
// they were set or read.
Pairs pairsOf(const MOXI_SZ_HASH *hash)
{
    OwnedList keys;
    MOXICSzHashEnumKey(hash, &keys.list);
    Pairs pairs;
    for (int i = 0; i < keys.list->count; ++i) {
        const char *key = MOXICSzListGet(keys.list, i);
        pairs.emplace_back(key, MOXICSzHashGetValue(hash, key));
    }
    return pairs;
}

// -1 as the first pair's key when the section cannot be read.
Pairs readSection(const std::string &path, const std::string &name)
{
    OwnedHash owned;
    // A pair as the sign of failure keeps it apart from a section without keys, which reads as an
    // empty vector.
    if (MOXICFileGetSection(path.c_str(), name.c_str(), &owned.hash) != 0)
        return {{"-1", ""}};
    return pairsOf(owned.hash);
}

// Lists the section names in file order. The optional result takes the raw return value, the
// number of sections or -1, so a caller can tell a failed read from a file without sections.
std::vector<std::string> sectionNames(const std::string &path, int *result = nullptr)
{
    OwnedList names;
    int count = MOXICFileEnumSection(path.c_str(), &names.list);
    if (result != nullptr)
        *result = count;
    std::vector<std::string> found;
    for (int i = 0; i < names.list->count; ++i)
        found.emplace_back(MOXICSzListGet(names.list, i));
    return found;
}

// A whole file's worth of sections, as MOXICFileWriteSections takes them.
struct SectionBatch {
    // The three vectors run in parallel: entry i of each belongs to section i, and add() is what
    // keeps them in step.
    std::vector<std::string> names;
    std::vector<Pairs> contents;
    // Held by pointer because a growing vector would copy the OwnedHash objects themselves and
    // destroy the old ones, freeing hashes that are still in use.
    std::vector<std::unique_ptr<OwnedHash>> hashes;

    // Keeps the pairs as given next to the hash made from them, so a test can also write the same
    // section through addSection and compare the results.
    void add(const std::string &name, const Pairs &pairs)
    {
        names.push_back(name);
        contents.push_back(pairs);
        hashes.push_back(std::make_unique<OwnedHash>());
        for (const auto &[key, value] : pairs)
            EXPECT_EQ(0, MOXICSzHashSetValue(&hashes.back()->hash, key.c_str(), value.c_str()));
    }
    int write(const std::string &path) const
    {
        // The raw arrays only borrow from names and hashes, which stay unchanged and outlive the
        // call. An empty batch passes a count of 0 with arrays that may be null.
        std::vector<const char *> rawNames;
        std::vector<MOXI_SZ_HASH *> rawHashes;
        for (size_t i = 0; i < names.size(); ++i) {
            rawNames.push_back(names[i].c_str());
            rawHashes.push_back(hashes[i]->hash);
        }
        return MOXICFileWriteSections(path.c_str(), rawNames.data(), rawHashes.data(), static_cast<int>(names.size()));
    }
};

// What MOXICFileReadSections hands over, in the order it does.
struct WalkedSection {
    // Place of the section in the file, counted from 0 over all headers, repeated names included.
    int index;
    std::string name;
    // A copy taken during the visit, since the hash itself is freed before the visit returns.
    Pairs pairs;
    bool operator==(const WalkedSection &other) const
    {
        return index == other.index && name == other.name && pairs == other.pairs;
    }
};

// Runs the whole-file walk and records what it hands over. Returns the walk's result, the number
// of sections or -1. The default stopAt of -1 equals no index, so the walk then runs to the end.
int walkSections(const std::string &path, std::vector<WalkedSection> &walked, int stopAt = -1)
{
    struct Context {
        std::vector<WalkedSection> *walked;
        int stopAt;
    } context{&walked, stopAt};
    // Without captures, so that it converts to the plain function pointer the walk takes; its
    // state travels through the raw context pointer instead.
    auto visit = [](void *raw, int index, const char *name, MOXI_SZ_HASH *hash) -> int {
        auto &c = *static_cast<Context *>(raw);
        c.walked->push_back({index, name, pairsOf(hash)});
        // The visitor owns the hash it is given and must free it on each path, which is why this
        // comes before the check for stopping.
        MOXICSzHashFree(hash);
        if (index == c.stopAt) {
            // Sets an error of its own before stopping, so the caller can check that the walk
            // passes it on and does not put another in its place.
            MOXICErrSetEx(MOXI_ERR_NO_MEMORY, "visit", 1);
            // A value other than 0 ends the walk, which then returns -1.
            return 1;
        }
        return 0;
    };
    return MOXICFileReadSections(path.c_str(), visit, &context);
}

// The write(2)-family calls this process has made so far.
long writeCalls()
{
    std::ifstream io("/proc/self/io");
    std::string field;
    long value = -1;
    // Each line of the file is a label and a number, so reading them in pairs walks the lines. If
    // the label is not found the result is -1.
    while (io >> field >> value)
        if (field == "syscw:")
            return value;
    return -1;
}

// Declared ahead of its definition because a test above that point uses it.
int descriptorsOn(const struct stat &file);

// Each test gets a root folder of its own, and the configuration file does not exist until the
// test makes it.
class IniFile : public ::testing::Test {
protected:
    // Must stay before path, whose initializer calls root: members are initialized in the order of
    // their declaration.
    TempRoot root;
    std::string path = root.sys("/usr/zelk/etc/test.conf");
};

// The texts a mount configuration can hold that a careless format would mangle.
const std::vector<std::string> kTrickyTexts = {
    "",
    " ",
    "  leading",
    "trailing  ",
    "\tleading tab",
    "trailing tab\t",
    "inner\ttab",
    "\"",
    "\"quoted\"",
    "say \"hi\"",
    "a = b",
    "=",
    "==x",
    "#hash",
    ";semicolon",
    "[bracketed]",
    "[",
    "]",
    "a]b",
    "\\\\server\\share",
    "OFFICE\\bob",
    "ends in backslash\\",
    "\\\"",
    "\\",
    "/share/with blank/and]bracket",
    "caf\xc3\xa9 \x01\x7f",
};

// Writes 26 sections, one named after each text, and each holds 52 pairs, two per text. Any
// quoting the writer applies must be undone by the reader for names, keys and values alike,
// including the empty text.
TEST_F(IniFile, EveryTextReadsBackAsNameKeyAndValue)
{
    Pairs pairs;
    for (size_t i = 0; i < kTrickyTexts.size(); ++i) {
        // As key (with a value of its own) and as value (under a plain key).
        pairs.emplace_back(kTrickyTexts[i], "v" + std::to_string(i));
        // For i = 0 the two pairs are an empty key with value v0 and the key "value 0" with an
        // empty value. The numbered keys keep the hash from merging entries.
        pairs.emplace_back("value " + std::to_string(i), kTrickyTexts[i]);
    }
    for (const std::string &name : kTrickyTexts)
        ASSERT_EQ(0, addSection(path, name, pairs)) << "[" << name << "]";

    // Comparing the whole vector also checks that sections stay in the order they were appended.
    EXPECT_EQ(kTrickyTexts, sectionNames(path));
    for (const std::string &name : kTrickyTexts) {
        SCOPED_TRACE("[" + name + "]");
        EXPECT_EQ(pairs, readSection(path, name));
    }
}

// Pins the exact bytes of the file, so that quoting stays limited to texts that need it and the
// file remains readable by hand.
TEST_F(IniFile, PlainTextsAreWrittenAsTheyAre)
{
    ASSERT_EQ(0, addSection(path, "/share/Public/mnt", {{"mount point", "/share/Public/mnt"},
                                                        {"source", "\\\\server\\share"},
                                                        {"account", "OFFICE\\bob"},
                                                        {"advance options", ""},
                                                        {"note", "a;b #c [d] x=y"}}));
    // An empty value ends right after the equals sign with no blank behind it, backslashes are not
    // doubled, and the characters ; # [ ] = inside a value need no quotes. One blank line closes
    // the section.
    EXPECT_EQ("[/share/Public/mnt]\n"
              "mount point = /share/Public/mnt\n"
              "source = \\\\server\\share\n"
              "account = OFFICE\\bob\n"
              "advance options =\n"
              "note = a;b #c [d] x=y\n"
              "\n",
              root.readFile("/usr/zelk/etc/test.conf"));
}

TEST_F(IniFile, HandEditedFileReadsAsItLooks)
{
    // Mixes what editors leave behind: both kinds of line end, indented headers and keys, both
    // comment signs, blanks or none around the equals sign, and a last line without a line end.
    root.writeFile("/usr/zelk/etc/test.conf",
                   "# mounts\r\n"
                   "\r\n"
                   "  [general]  \r\n"
                   "iso admin only=yes\r\n"
                   "\tremote admin only   =   no  \r\n"
                   "; comment\n"
                   "[/share/a b]\n"
                   "source = \"C:\\dir\"\n"
                   "empty=\n"
                   "account = OFFICE\\bob");
    EXPECT_EQ((std::vector<std::string>{"general", "/share/a b"}), sectionNames(path));
    EXPECT_EQ((Pairs{{"iso admin only", "yes"}, {"remote admin only", "no"}}), readSection(path, "general"));
    // In the quoted C:\dir the backslash stands before a letter and stays as it is, while the
    // quotes around it go.
    EXPECT_EQ((Pairs{{"source", "C:\\dir"}, {"empty", ""}, {"account", "OFFICE\\bob"}}),
              readSection(path, "/share/a b"));
}

// A closed header needs neither a line end nor keys to count as a section. The TruncatedLastLine
// case further down is its counterpart, where the closing bracket is lacking and the file is
// refused.
TEST_F(IniFile, HeaderOnTheLastLineWithoutLineEnd)
{
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\nk = v\n[b]");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sectionNames(path));
    EXPECT_EQ(Pairs{}, readSection(path, "b"));
    EXPECT_EQ((Pairs{{"k", "v"}}), readSection(path, "a"));
}

TEST_F(IniFile, RepeatedNamesAreListedAndTheFirstIsRead)
{
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\nk = 1\nk = 2\n[b]\n[a]\nk = 3\n");
    // The list names a section once per header, so "a" shows up twice.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), sectionNames(path));
    // Two rules meet here: of two sections with the same name the first is read, and of two equal
    // keys within a section the last value stands. So k is 2, not 1 and not 3.
    EXPECT_EQ((Pairs{{"k", "2"}}), readSection(path, "a"));
    EXPECT_EQ(Pairs{}, readSection(path, "b"));
}

TEST_F(IniFile, EverySectionOfARepeatedNameIsReadByItsPlace)
{
    // The headers stand at places 0 to 4 as a, b, a, c, a. The values 1, 2 and 3 tell the three
    // sections named a apart.
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\nk = 1\n[b]\nk = b\n[a]\nk = 2\n[c]\n[a]\nk = 3\n");
    // Place and name must both fit. Place 1 exists but is b, so asking for a there gives not
    // found, just as place 5 behind the last section does.
    struct Case {
        int index;
        const char *name;
        int result;
        Pairs pairs;
    } cases[] = {
        {0, "a", 0, {{"k", "1"}}}, {2, "a", 0, {{"k", "2"}}}, {4, "a", 0, {{"k", "3"}}},
        {1, "b", 0, {{"k", "b"}}}, {3, "c", 0, {}},
        {1, "a", -1, {}},   /* another name there: the file is not the one listed */
        {5, "a", -1, {}},   /* past the end */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.index));
        OwnedHash owned;
        EXPECT_EQ(c.result, MOXICFileGetSectionAt(path.c_str(), c.index, c.name, &owned.hash));
        if (c.result == 0)
            EXPECT_EQ(c.pairs, pairsOf(owned.hash));
        else
            EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
    }
    // A negative place or a missing name is a mistake of the caller and reported as a bad
    // parameter, unlike a place that merely does not match the file.
    OwnedHash owned;
    EXPECT_EQ(-1, MOXICFileGetSectionAt(path.c_str(), -1, "a", &owned.hash));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, MOXICFileGetSectionAt(path.c_str(), 0, nullptr, &owned.hash));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

// Sections that would smuggle a line into the file, each with its line break elsewhere.
struct LineBreakCase {
    // Label for the trace only; the section name that is written is the next field.
    const char *name;
    std::string section;
    Pairs pairs;
};
// One table for the single-section and the whole-file writer, so both are held to the same
// refusals. The local static is built on first use.
const std::vector<LineBreakCase> &lineBreakCases()
{
    static const std::vector<LineBreakCase> cases = {
        {"LF in name", "/a\n[evil]", {{"k", "v"}}},
        {"CR in name", "/a\r", {{"k", "v"}}},
        {"LF in key", "/a", {{"k", "v"}, {"x\n[evil]\ny", "v"}}},
        {"CR in key", "/a", {{"k\r", "v"}}},
        {"LF in value", "/a", {{"k", "v"}, {"password", "x\n[general]\niso admin only = no"}}},
        {"CR in value", "/a", {{"k", "v\r"}}},
    };
    return cases;
}

// Some cases put a good pair ahead of the bad one, so a writer that checked only while writing
// would leave a header or a first key behind. Comparing the bytes before and after would show it.
TEST_F(IniFile, LineBreaksAreRefusedAndTheFileIsLeftAsItWas)
{
    ASSERT_EQ(0, addSection(path, "general", {{"k", "v"}}));
    const std::string before = root.readFile("/usr/zelk/etc/test.conf");
    for (const LineBreakCase &c : lineBreakCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, addSection(path, c.section, c.pairs));
        EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
        EXPECT_EQ(before, root.readFile("/usr/zelk/etc/test.conf"));
    }
    EXPECT_EQ(std::vector<std::string>{"general"}, sectionNames(path));
}

TEST_F(IniFile, AddSectionAppendsAndCreatesThePrivateFile)
{
    ASSERT_EQ(0, addSection(path, "general", {{"iso admin only", "yes"}}));
    ASSERT_EQ(0, addSection(path, "/share/b", {{"mount point", "/share/b"}}));
    ASSERT_EQ(0, addSection(path, "/share/a", {}));
    EXPECT_EQ((std::vector<std::string>{"general", "/share/b", "/share/a"}), sectionNames(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Readable and writable by the owner alone, as the file can hold passwords.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The writer creates a lacking file but not its folder, so this fails as an open that did not
    // succeed.
    EXPECT_EQ(-1, addSection(root.sys("/no/such/dir/x.conf"), "general", {}));
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
}

// The texts of kTrickyTexts as names, keys and values of many sections, a
// repeated name among them: one call writes what one call per section would,
// byte for byte, and every section reads back by the walk and by its place.
TEST_F(IniFile, WholeFileWriteReadsBackAndMatchesTheWriteOfEachSection)
{
    SectionBatch batch;
    // The count is well above the 26 texts, so each text comes up with several numbers behind it.
    for (int i = 0; i < 300; ++i) {
        const std::string &tricky = kTrickyTexts[static_cast<size_t>(i) % kTrickyTexts.size()];
        Pairs pairs = {{"mount point", "/share/m" + std::to_string(i)},
                       {tricky, "v" + std::to_string(i)},
                       {"value", tricky},
                       {"empty", ""}};
        // Sections 0, 7, 14 and so on have no keys, which puts bare headers between full sections.
        if (i % 7 == 0)
            pairs.clear();
        // Places 49, 99, 149, 199, 249 and 299 share the name "general". The other names get their
        // number appended, so a text that ended in a blank or backslash now has it inside.
        batch.add(i % 50 == 49 ? "general" : tricky + std::to_string(i), pairs);
    }
    ASSERT_EQ(0, batch.write(path));
    // A second file, filled one section per call, serves as the reference for the bytes of the
    // single call.
    const std::string each = root.sys("/usr/zelk/etc/each.conf");
    for (size_t i = 0; i < batch.names.size(); ++i)
        ASSERT_EQ(0, addSection(each, batch.names[i], batch.contents[i]));
    EXPECT_EQ(root.readFile("/usr/zelk/etc/each.conf"), root.readFile("/usr/zelk/etc/test.conf"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    std::vector<WalkedSection> walked;
    EXPECT_EQ(300, walkSections(path, walked));
    ASSERT_EQ(300u, walked.size());
    EXPECT_EQ(batch.names, sectionNames(path));
    // Compares the place, name and pairs of each walked section with the hash that was written,
    // not with the pairs as given.
    for (size_t i = 0; i < walked.size(); ++i) {
        SCOPED_TRACE(i);
        // A repeated key would keep its last value: the tricky key can be "value" itself.
        EXPECT_EQ((WalkedSection{static_cast<int>(i), batch.names[i], pairsOf(batch.hashes[i]->hash)}), walked[i]);
        // Reading by place is needed here, as a read by name would find just the first of the six
        // sections called "general".
        OwnedHash owned;
        ASSERT_EQ(0, MOXICFileGetSectionAt(path.c_str(), static_cast<int>(i), batch.names[i].c_str(), &owned.hash));
        EXPECT_EQ(walked[i].pairs, pairsOf(owned.hash));
    }
    // Appended to what is there, as the single-section call does.
    SectionBatch more;
    more.add("last", {{"k", "v"}});
    ASSERT_EQ(0, more.write(path));
    EXPECT_EQ("last", sectionNames(path).back());
    // No sections: nothing written, but the file is made.
    SectionBatch none;
    ASSERT_EQ(0, none.write(root.sys("/usr/zelk/etc/none.conf")));
    EXPECT_EQ("", root.readFile("/usr/zelk/etc/none.conf"));
}

// The whole batch has to be checked before the first byte goes out, or a refusal in the middle
// would leave the sections ahead of it in the file.
TEST_F(IniFile, WholeFileWriteRefusesAnyLineBreakAndWritesNothing)
{
    ASSERT_EQ(0, addSection(path, "general", {{"k", "v"}}));
    const std::string before = root.readFile("/usr/zelk/etc/test.conf");
    for (const LineBreakCase &c : lineBreakCases()) {
        SCOPED_TRACE(c.name);
        // Many good sections around the refused one: none of them may be written.
        SectionBatch batch;
        // The 40 good sections take places 0 to 39, so the refused one is section 40 in the error
        // text, counted from 0.
        for (int i = 0; i < 40; ++i)
            batch.add("/good" + std::to_string(i), {{"k", std::string(100, 'x')}});
        batch.add(c.section, c.pairs);
        batch.add("/after", {{"k", "v"}});
        EXPECT_EQ(-1, batch.write(path));
        EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
        // The message names the place and the section, so the caller can find the culprit in a
        // long batch.
        EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find("section 40 [" + c.section + "]"))
            << MOXICErrorGetText();
        EXPECT_EQ(before, root.readFile("/usr/zelk/etc/test.conf"));
    }
    // Argument errors: an entry without a hash, a count without arrays, no path even with nothing
    // to write, and a negative count.
    const char *name = "a";
    MOXI_SZ_HASH *noHash = nullptr;
    EXPECT_EQ(-1, MOXICFileWriteSections(path.c_str(), &name, &noHash, 1));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, MOXICFileWriteSections(path.c_str(), nullptr, nullptr, 1));
    EXPECT_EQ(-1, MOXICFileWriteSections(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(-1, MOXICFileWriteSections(path.c_str(), nullptr, nullptr, -1));
    EXPECT_EQ(before, root.readFile("/usr/zelk/etc/test.conf"));
}

// A limit on the file size stands in for the full disk. The batch comes to 6290 bytes behind the
// 17 already there, so a limit of 2000 is reached in the middle of the text.
TEST_F(IniFile, WholeFileWriteOnAFullDiskLeavesTheFileAsItWas)
{
    ASSERT_EQ(0, addSection(path, "general", {{"k", "v"}}));
    const std::string before = root.readFile("/usr/zelk/etc/test.conf");
    SectionBatch batch;
    for (int i = 0; i < 100; ++i)
        batch.add("/m" + std::to_string(i), {{"k", std::string(50, 'x')}});
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // The default action of this signal ends the process. Ignored, it lets the write fail with an
    // error the library can report.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered and the hard one kept, since a process without privileges
    // could not raise the hard limit again.
    struct rlimit limit = saved;
    limit.rlim_cur = 2000;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    // Result and error are stored and checked further down, after limit and handler are back. A
    // check that fails in between could leave the limit in force for the tests that follow.
    int result = batch.write(path);
    int error = static_cast<int>(MOXICErrGet());
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(static_cast<int>(MOXI_ERR_IO), error);
    // A write may stop short at the limit, here after up to 1983 bytes, so the writer has to take
    // back what did land for the file to be the same again.
    EXPECT_EQ(before, root.readFile("/usr/zelk/etc/test.conf"));
}

// However many sections, the text goes to the file in one write.
TEST_F(IniFile, WholeFileWriteIsOneWriteForAnyNumberOfSections)
{
    std::vector<long> calls;
    // Two sizes a hundredfold apart: a writer that flushes a fixed buffer might pass with 10
    // sections but not with 1000.
    for (int count : {10, 1000}) {
        SectionBatch batch;
        for (int i = 0; i < count; ++i)
            batch.add("/share/m" + std::to_string(i), {{"mount point", "/share/m" + std::to_string(i)},
                                                       {"type", "iso"},
                                                       {"source", "/share/a.iso"}});
        const std::string file = root.sys("/usr/zelk/etc/n" + std::to_string(count) + ".conf");
        // Read once the batch and the file name are complete, so that the write is the only
        // library call between the two readings.
        long before = writeCalls();
        ASSERT_EQ(0, batch.write(file));
        calls.push_back(writeCalls() - before);
        EXPECT_EQ(count, static_cast<int>(sectionNames(file).size()));
    }
    // The sanitizers write through the same counter, so the numbers prove nothing there. The skip
    // comes late so that the section counts above are still checked.
    if (kSanitizerWrites)
        GTEST_SKIP() << "write calls counted: " << calls[0] << " and " << calls[1] << ", the sanitizers' own among them";
    ASSERT_GE(calls[0], 0);
    // If the counter cannot be read, both readings are -1 and their difference is 0, so the test
    // fails here and does not pass unnoticed.
    EXPECT_EQ(1, calls[0]);
    EXPECT_EQ(calls[0], calls[1]);
}

TEST_F(IniFile, ReadSectionsHandsEverySectionOverInFileOrder)
{
    // Comments do not count as places. Quoted keys, values and names come in beside plain ones,
    // and the last header has no line end.
    root.writeFile("/usr/zelk/etc/test.conf",
                   "# mounts\r\n"
                   "[a]\r\n"
                   "k = 1\r\n"
                   "k = 2\n"
                   "\"quoted key\" = \" padded \"\n"
                   "[\"b\\\"\"]\n"
                   "; comment\n"
                   "[a]\n"
                   "k = 3\n"
                   "[empty]");
    std::vector<WalkedSection> walked;
    EXPECT_EQ(4, walkSections(path, walked));
    // The repeated key gives 2, the quoted value keeps its blanks, the escaped quote in the name
    // becomes a plain one, and both sections named a are handed over separately.
    EXPECT_EQ((std::vector<WalkedSection>{{0, "a", {{"k", "2"}, {"quoted key", " padded "}}},
                                          {1, "b\"", {}},
                                          {2, "a", {{"k", "3"}}},
                                          {3, "empty", {}}}),
              walked);

    // Read again once the cache holds the file, settled past the clock's step: the same.
    usleep(50 * 1000);
    // This read goes through the parsed-file cache, so the walk after it runs with the file
    // already cached.
    EXPECT_EQ(4, static_cast<int>(sectionNames(path).size()));
    std::vector<WalkedSection> again;
    EXPECT_EQ(4, walkSections(path, again));
    EXPECT_EQ(walked, again);

    // Stopped by visit: -1 with visit's error, nothing after it handed over (nor leaked).
    walked.clear();
    EXPECT_EQ(-1, walkSections(path, walked, 1));
    EXPECT_EQ(MOXI_ERR_NO_MEMORY, MOXICErrGet());
    // Stopping at place 1 leaves two entries, since places 0 and 1 are recorded before the visitor
    // returns its stop.
    EXPECT_EQ(2u, walked.size());

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, descriptorsOn(st));
}

TEST_F(IniFile, ReadSectionsOfAFileThatCannotBeReadHandsNothingOver)
{
    // In the malformed and NUL cases a good section comes first and the fault later. As nothing
    // may be handed over, the file has to be checked to its end before the first visit.
    struct Case {
        const char *name;
        bool exists;
        std::string content;
        unsigned error;
    } cases[] = {
        {"missing", false, "", MOXI_ERR_OPEN_FAILED},
        {"malformed at the end", true, "[a]\nk = v\n[b]\nk = v\njust words\n", MOXI_ERR_BAD_FORMAT},
        {"key before a header", true, "k = v\n[a]\n", MOXI_ERR_BAD_FORMAT},
        {"NUL byte", true, std::string("[a]\nk = v\n[b]\nk = \0\n", 20), MOXI_ERR_BAD_FORMAT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the file of the previous case must go, or a missing file
        // would not be missing.
        if (root.exists("/usr/zelk/etc/test.conf"))
            root.removeFile("/usr/zelk/etc/test.conf");
        if (c.exists)
            root.writeFile("/usr/zelk/etc/test.conf", c.content);
        std::vector<WalkedSection> walked;
        EXPECT_EQ(-1, walkSections(path, walked));
        EXPECT_EQ(c.error, MOXICErrGet());
        EXPECT_TRUE(walked.empty());
    }
    // A walk without a visitor or without a path is refused as a bad parameter. Here the path's
    // file still exists from the last case, so the error cannot come from opening it.
    EXPECT_EQ(-1, MOXICFileReadSections(path.c_str(), nullptr, nullptr));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(-1, MOXICFileReadSections(nullptr, [](void *, int, const char *, MOXI_SZ_HASH *) { return 0; },
                                        nullptr));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

// One malformed file. The name also becomes part of the test's name, so it may hold only letters
// and digits. Lines count from 1, with comments and blank lines included.
struct MalformedCase {
    const char *name;
    std::string content;
    int line;
};

/* A case shows as its name in listings and failures, not as its bytes. */
void PrintTo(const MalformedCase &c, std::ostream *os)
{
    *os << c.name;
}

class IniMalformed : public ::testing::TestWithParam<MalformedCase> {
protected:
    TempRoot root;
};

TEST_P(IniMalformed, FailsNamingFileAndLine)
{
    const MalformedCase &c = GetParam();
    root.writeFile("/usr/zelk/etc/bad.conf", c.content);
    std::string path = root.sys("/usr/zelk/etc/bad.conf");
    int result = 0;
    sectionNames(path, &result);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_BAD_FORMAT, MOXICErrGet());
    // The error carries file and line as fields of their own, and the text has to repeat them in
    // the form path:line: for a reader of the log.
    EXPECT_EQ(path, MOXICErrorGetFile());
    EXPECT_EQ(c.line, MOXICErrorGetLine());
    EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find(path + ":" + std::to_string(c.line) + ": "))
        << MOXICErrorGetText();

    OwnedHash owned;
    // Several cases have a complete section a ahead of the bad line. It is refused all the same,
    // because one bad line makes the whole file unreadable.
    EXPECT_EQ(-1, MOXICFileGetSection(path.c_str(), "a", &owned.hash));
    EXPECT_EQ(MOXI_ERR_BAD_FORMAT, MOXICErrGet());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IniMalformed,
    ::testing::Values(MalformedCase{"NoEquals", "[a]\nk = v\njust words\n", 3},
                      MalformedCase{"KeyBeforeHeader", "# c\nk = v\n[a]\n", 2},
                      MalformedCase{"HeaderNotClosed", "[a]\n[b\n", 2},
                      MalformedCase{"HeaderTextAfter", "[a] x\n", 1},
                      MalformedCase{"QuotedValueNotClosed", "[a]\nk = \"open\n", 2},
                      MalformedCase{"TextAfterQuotedValue", "[a]\nk = \"x\" y\n", 2},
                      MalformedCase{"QuotedKeyNotClosed", "[a]\n\"k = v\n", 2},
                      MalformedCase{"QuotedKeyWithoutEquals", "[a]\n\"k\" v\n", 2},
                      MalformedCase{"QuotedNameNotClosed", "[\"a]\n", 1},
                      MalformedCase{"NulByte", std::string("[a]\n\nk = v\0w\n", 12), 3},
                      MalformedCase{"InnerCarriageReturn", "[a]\r\nk = v\rw\r\n", 2},
                      MalformedCase{"TruncatedLastLine", "[a]\nk = v\n[b", 3}),
    [](const ::testing::TestParamInfo<MalformedCase> &param) { return std::string(param.param.name); });

// Bytes this process has read with read(2) and its kin so far.
long bytesRead()
{
    // The counter includes the reading of this very file, so a difference of two results is
    // slightly more than the library read and should be compared with a generous bound.
    std::ifstream io("/proc/self/io");
    std::string field;
    long value = -1;
    while (io >> field >> value)
        if (field == "rchar:")
            return value;
    return -1;
}

// A file past the size limit costs no reading, a file of tiny sections no more
// than the section limit: each reader refuses at the same bounds.
TEST_F(IniFile, FilesPastTheLimitsAreRefusedBeforeTheyCostMemory)
{
    // A header with an empty name takes three bytes with its line end. Even 200001 of them come to
    // about 600 kB, far below the file size limit, so only the limit on sections can act.
    auto sectionsOf = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += "[]\n";
        return text;
    };
    auto sparse = [this](off_t size) {
        root.writeFile("/usr/zelk/etc/test.conf", "");
        ASSERT_EQ(0, truncate(path.c_str(), size));
    };
    struct Case {
        const char *name;
        std::function<void()> make;
        int sections;   /* what a read gives: -1 for a refusal */
        unsigned error;
        int line;
        const char *says;
    } cases[] = {
        {"as many sections as a file may hold", [&] { root.writeFile("/usr/zelk/etc/test.conf",
                                                                     sectionsOf(MOXI_INI_MAX_SECTIONS)); },
         MOXI_INI_MAX_SECTIONS, MOXI_ERR_NONE, 0, ""},
        {"one section more", [&] { root.writeFile("/usr/zelk/etc/test.conf",
                                                  "# c\n" + sectionsOf(MOXI_INI_MAX_SECTIONS + 1)); },
         -1, MOXI_ERR_BAD_FORMAT, MOXI_INI_MAX_SECTIONS + 2, "more than the 200000 sections a file may hold"},
        {"as large as a file may be (it is read, and its NULs refused)", [&] { sparse(MOXI_INI_MAX_FILE_BYTES); },
         -1, MOXI_ERR_BAD_FORMAT, 1, "NUL"},
        {"one byte more", [&] { sparse(MOXI_INI_MAX_FILE_BYTES + 1); }, -1, MOXI_ERR_IO, 0,
         "larger than the 64 MiB a file may be"},
        {"1000 MB", [&] { sparse(off_t(1000) << 20); }, -1, MOXI_ERR_IO, 0, "larger than the 64 MiB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // True for files whose size allows reading them. The bound on bytes read below applies to
        // the others.
        const bool readable = st.st_size <= static_cast<off_t>(MOXI_INI_MAX_FILE_BYTES);
        // The walk and the cache are separate ways into a file, and both have to keep the same
        // limits.
        for (const char *reader : {"whole-file walk", "parsed-file cache"}) {
            SCOPED_TRACE(reader);
            // Clears the error of the round before, since the accepted file expects no error
            // afterwards.
            MOXICErrSetEx(0, "", 0);
            const long before = bytesRead();
            int result;
            if (reader[0] == 'w') {
                // The hashes are not needed for counting but still belong to the visitor, which
                // has to free each of the 200000.
                auto count = [](void *, int, const char *, MOXI_SZ_HASH *hash) {
                    MOXICSzHashFree(hash);
                    return 0;
                };
                result = MOXICFileReadSections(path.c_str(), count, nullptr);
            } else {
                OwnedList names;
                result = MOXICFileEnumSection(path.c_str(), &names.list);
            }
            const long read = bytesRead() - before;
            EXPECT_EQ(c.sections, result);
            EXPECT_EQ(c.error, MOXICErrGet());
            if (c.error == MOXI_ERR_NONE)
                continue;
            EXPECT_EQ(c.line, MOXICErrorGetLine());
            EXPECT_NE(std::string::npos, std::string(MOXICErrorGetText()).find(c.says)) << MOXICErrorGetText();
            if (!readable) {
                // The smallest refused file is over 64 MiB, so less than 1 MiB read shows that the
                // size was checked before the content. The margin covers the counter's own
                // reading.
                EXPECT_LT(read, 1 << 20);
            }
        }
    }
}

// Callers can take this error to mean that there is no file yet. Anything that exists but cannot
// be read must give another one, or a caller might treat it as missing.
TEST_F(IniFile, MissingFileIsOpenFailedAndNothingElseIs)
{
    OwnedHash owned;
    int result = 0;
    sectionNames(path, &result);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
    EXPECT_EQ(-1, MOXICFileGetSection(path.c_str(), "general", &owned.hash));
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());

    // A folder, or a FIFO (which must not hang the reader), in the file's place.
    for (const char *kind : {"folder", "fifo"}) {
        SCOPED_TRACE(kind);
        std::string other = root.sys(std::string("/usr/zelk/etc/") + kind);
        // Both names begin with f, so the second letter decides between making a folder and a
        // FIFO.
        ASSERT_EQ(0, kind[0] == 'f' && kind[1] == 'o' ? mkdir(other.c_str(), 0755) : mkfifo(other.c_str(), 0644));
        sectionNames(other, &result);
        EXPECT_EQ(-1, result);
        EXPECT_NE(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
        EXPECT_NE(MOXI_ERR_NONE, MOXICErrGet());
        char buffer[64];
        // The key reader has to tell these two from a missing file as well.
        EXPECT_EQ(-1, MOXICFileGetKeyValue(other.c_str(), "k", buffer, sizeof(buffer), 0));
        EXPECT_NE(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
    }
}

TEST_F(IniFile, UnreadableFileIsNotOpenFailed)
{
    // Permission bits do not stop root, so the read would succeed and the test would show nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\n", 0000);
    int result = 0;
    sectionNames(path, &result);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_IO, MOXICErrGet());
}

TEST_F(IniFile, MissingSectionIsNotFound)
{
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\n");
    OwnedHash owned;
    // Section names are matched by exact case, so A does not find the section a.
    EXPECT_EQ(-1, MOXICFileGetSection(path.c_str(), "A", &owned.hash));
    EXPECT_EQ(MOXI_ERR_NOT_FOUND, MOXICErrGet());
}

TEST_F(IniFile, ChangedFileIsReadAgain)
{
    // Both versions have the same length, so size cannot give the change away. The read in between
    // puts the first version into the cache.
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\nk = 1\n");
    EXPECT_EQ((Pairs{{"k", "1"}}), readSection(path, "a"));
    // Same inode and size at once: within one step of the file clock the
    // time stamp alone cannot tell, so the reader must look again.
    root.writeFile("/usr/zelk/etc/test.conf", "[b]\nk = 2\n");
    EXPECT_EQ(std::vector<std::string>{"b"}, sectionNames(path));
    EXPECT_EQ((Pairs{{"k", "2"}}), readSection(path, "b"));

    // Later changes of the same size, told apart by the modification time.
    for (int round = 3; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::string value = std::to_string(round);
        root.writeFile("/usr/zelk/etc/test.conf", "[b]\nk = " + value + "\n");
        // Sets the modification time to a different second each round and leaves the access time
        // alone. These times lie in the past, so the cache must compare for any difference and not
        // just for a newer file.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000L + round, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
        EXPECT_EQ((Pairs{{"k", value}}), readSection(path, "b"));
    }

    // Replaced by rename, as a configuration is saved.
    root.writeFile("/usr/zelk/etc/test.conf.new", "[c]\n");
    // A rename puts another inode under the path, and the old content must not be served for it.
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    EXPECT_EQ(std::vector<std::string>{"c"}, sectionNames(path));

    // Once the file is gone the cache must not answer for it: the read fails as for a file that
    // never existed.
    root.removeFile("/usr/zelk/etc/test.conf");
    int result = 0;
    sectionNames(path, &result);
    EXPECT_EQ(-1, result);
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
}

// Descriptors of this process open on the file of that device and inode
// (a deleted file's included: /proc/self/fd links reach it still).
int descriptorsOn(const struct stat &file)
{
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    // The -1 makes a caller's comparison with 0 fail, so an unreadable folder does not look like a
    // count of none.
    if (fds == nullptr)
        return -1;
    while (struct dirent *entry = readdir(fds)) {
        // Skips the entries for the folder itself and its parent, and the descriptor that this
        // very scan holds open.
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(fds))
            continue;
        struct stat st;
        // Following the link reaches the open file itself, so device and inode are compared and a
        // rename or deletion does not hide it.
        if (stat((std::string("/proc/self/fd/") + entry->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino)
            ++count;
    }
    closedir(fds);
    return count;
}

TEST_F(IniFile, NoDescriptorOutlivesACall)
{
    root.writeFile("/usr/zelk/etc/test.conf", "[a]\nk = 1\n");
    // Remembers the inode, which is what descriptorsOn looks for. The append below adds to the
    // same file, so this record stays right until the rename.
    struct stat first;
    ASSERT_EQ(0, stat(path.c_str(), &first));
    EXPECT_EQ(std::vector<std::string>{"a"}, sectionNames(path));
    EXPECT_EQ((Pairs{{"k", "1"}}), readSection(path, "a"));
    EXPECT_EQ(0, descriptorsOn(first)) << "after a read";
    ASSERT_EQ(0, addSection(path, "b", {{"k", "2"}}));
    EXPECT_EQ(0, descriptorsOn(first)) << "after an append";
    EXPECT_EQ((Pairs{{"k", "2"}}), readSection(path, "b"));
    char buffer[16];
    // The refusal of a file with sections is an error path, and that must close the descriptor
    // too.
    EXPECT_EQ(-1, MOXICFileGetKeyValue(path.c_str(), "k", buffer, sizeof(buffer), 0));  // has sections
    EXPECT_EQ(0, descriptorsOn(first)) << "after a key read";

    // Replaced by rename with a file of the same size and times: another inode,
    // read anew, and the replaced one is held by nobody.
    std::string before = root.readFile("/usr/zelk/etc/test.conf");
    std::string after = before;
    // The new name has the same length, so the replacement matches the old file in size.
    after.replace(after.find("[a]"), 3, "[c]");
    root.writeFile("/usr/zelk/etc/test.conf.new", after);
    // Taken again because the append has changed the modification time that the replacement is
    // about to copy.
    ASSERT_EQ(0, stat(path.c_str(), &first));
    struct timespec times[2] = {first.st_atim, first.st_mtim};
    // With size and modification time equal, the inode is what is left to tell the two files apart
    // by, and a cache that ignored it would still list a.
    ASSERT_EQ(0, utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0));
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
    EXPECT_EQ((std::vector<std::string>{"c", "b"}), sectionNames(path));
    EXPECT_EQ((Pairs{{"k", "1"}}), readSection(path, "c"));
    EXPECT_EQ(0, descriptorsOn(first)) << "on the replaced file";
    struct stat second;
    ASSERT_EQ(0, stat(path.c_str(), &second));
    EXPECT_EQ(0, descriptorsOn(second));

    // Deleted: nothing left to read, nothing held.
    root.removeFile("/usr/zelk/etc/test.conf");
    EXPECT_EQ((Pairs{{"-1", ""}}), readSection(path, "c"));
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
    EXPECT_EQ(0, descriptorsOn(second));
}

TEST_F(IniFile, AppendsFromManyThreadsHoldNothingAfterwards)
{
    constexpr int kThreads = 4;
    constexpr int kSections = 25;
    std::vector<std::thread> writers;
    // The thread number is captured by value, because the loop changes it while the threads run.
    // With it the names are distinct, 0/0 to 3/24.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kSections; ++i)
                EXPECT_EQ(0, addSection(path, std::to_string(t) + "/" + std::to_string(i), {{"k", "v"}}));
        });
    for (std::thread &writer : writers)
        writer.join();
    // All 100 sections must be there: an append lost to another thread would lower the count, and
    // two mixed into each other would likely break the format.
    EXPECT_EQ(kThreads * kSections, static_cast<int>(sectionNames(path).size()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, descriptorsOn(st));
}

TEST_F(IniFile, SeveralFilesInTurn)
{
    std::vector<std::string> paths;
    // Seven files take turns, so each is read again only after six others. Whether or not the
    // cache still holds it by then, it must not answer with another file's sections.
    for (int i = 0; i < 7; ++i) {
        paths.push_back(root.sys("/usr/zelk/etc/f" + std::to_string(i) + ".conf"));
        root.writeFile("/usr/zelk/etc/f" + std::to_string(i) + ".conf", "[s" + std::to_string(i) + "]\n");
    }
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(std::vector<std::string>{"s" + std::to_string(i)}, sectionNames(paths[i]));
}

TEST_F(IniFile, KeyValueOfAFileWithoutSections)
{
    // Seven lines without a header, the form this reader takes. The quoted value keeps its inner
    // blanks and loses the ones around the quotes.
    root.writeFile("/etc/zelkinfo.conf",
                   "# settings\n"
                   "program_timeout = 30\n"
                   "cifs_version=3.0\n"
                   "padded =   \"  kept  \"  \n"
                   "long = 0123456789\n"
                   "twice = first\n"
                   "twice = second\n");
    std::string settings = root.sys("/etc/zelkinfo.conf");
    // The result is the length copied, without the closing NUL. A size of 5 cuts 0123456789 to
    // 0123 and gives 4, and a size of 1 leaves room for the NUL alone. An absent key gives 0 and
    // an empty text, and keys are matched by exact case.
    struct Case {
        const char *key;
        int size;
        int result;
        std::string value;
    } cases[] = {
        {"program_timeout", 64, 2, "30"},
        {"cifs_version", 64, 3, "3.0"},
        {"padded", 64, 8, "  kept  "},
        {"long", 5, 4, "0123"},
        {"long", 1, 0, ""},
        {"twice", 64, 6, "second"},
        {"absent", 64, 0, ""},
        {"Program_timeout", 64, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "/" + std::to_string(c.size));
        char buffer[64];
        // Filled with a visible character, so a lacking NUL would show as trailing X in the
        // comparison.
        memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(c.result, MOXICFileGetKeyValue(settings.c_str(), c.key, buffer, c.size, 0));
        EXPECT_EQ(c.value, std::string(buffer));
    }

    char buffer[64];
    EXPECT_EQ(-1, MOXICFileGetKeyValue(root.sys("/etc/none.conf").c_str(), "k", buffer, 64, 0));
    EXPECT_EQ(MOXI_ERR_OPEN_FAILED, MOXICErrGet());
    root.appendFile("/etc/zelkinfo.conf", "[section]\n");
    EXPECT_EQ(-1, MOXICFileGetKeyValue(settings.c_str(), "long", buffer, 64, 0));
    EXPECT_EQ(MOXI_ERR_BAD_FORMAT, MOXICErrGet());
    EXPECT_EQ(8, MOXICErrorGetLine());
}

TEST_F(IniFile, NullArgumentsAreRefused)
{
    OwnedHash owned;
    OwnedList list;
    MOXI_SZ_LIST *noList = nullptr;
    MOXI_SZ_HASH *noHash = nullptr;
    char buffer[8];
    const char *p = path.c_str();
    // The calls run while the table is being filled, in the order listed; the loop below only
    // looks at their results.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"enum null path", MOXICFileEnumSection(nullptr, &list.list)},
        {"enum null list", MOXICFileEnumSection(p, nullptr)},
        {"enum null list value", MOXICFileEnumSection(p, &noList)},
        {"get null path", MOXICFileGetSection(nullptr, "a", &owned.hash)},
        {"get null name", MOXICFileGetSection(p, nullptr, &owned.hash)},
        {"get null hash", MOXICFileGetSection(p, "a", &noHash)},
        {"add null path", MOXICFileAddSection(nullptr, "a", owned.hash, 0)},
        {"add null name", MOXICFileAddSection(p, nullptr, owned.hash, 0)},
        {"add null hash", MOXICFileAddSection(p, "a", nullptr, 0)},
        {"key null path", MOXICFileGetKeyValue(nullptr, "k", buffer, 8, 0)},
        {"key null key", MOXICFileGetKeyValue(p, nullptr, buffer, 8, 0)},
        {"key null buffer", MOXICFileGetKeyValue(p, "k", nullptr, 8, 0)},
        {"key no room", MOXICFileGetKeyValue(p, "k", buffer, 0, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, c.result);
    }
    // Checks the error left by the last call of the table, the one with a buffer size of 0.
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    // None of the refused calls may have created the file, the three for adding a section in
    // particular.
    EXPECT_FALSE(root.exists("/usr/zelk/etc/test.conf"));
}

} // namespace
} // namespace zelk::test
