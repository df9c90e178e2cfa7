// Password encipherment: round trips, the printable form, the key file and its
// first use by several processes at once, and texts that must not decrypt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "fixture.h"
#include "zelksdk.h"

namespace zelk::test {
namespace {

const char kAlphabet[] = "!$%&()*+,-./0123456789:<>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_abcdefghijklmnopqrstuvwxyz{|}~";
const char kKeyFile[] = "/usr/zelk/etc/mount.key";

std::string encrypt(const std::string &plain, int size = 1025)
{
    std::vector<char> out(static_cast<size_t>(size), '\0');
    if (MOXICCryptSzEncrypt(plain.c_str(), out.data(), size) == nullptr)
        return "(failed)";
    return out.data();
}

std::string decrypt(const std::string &text, int size = 768)
{
    std::vector<char> out(static_cast<size_t>(size), '\0');
    if (MOXICCryptSzDecrypt(text.c_str(), out.data(), size) == nullptr)
        return "(failed)";
    return out.data();
}

std::string longPassword(size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i)
        text += static_cast<char>(' ' + (i * 7) % 95);
    return text;
}

/* The key file and any temporary file of it left behind. */
std::vector<std::string> keyFilesIn(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir))
        if (std::string(entry->d_name).rfind("mount.key", 0) == 0)
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

TEST(Crypt, RoundTripsEveryKindOfPassword)
{
    TempRoot root;
    const std::vector<std::string> passwords = {
        "", "a", "ab", "abc", "abcd", "abcde", "se cret", "\"#;=[]\\ '`", "p\xC3\xA4ss\tw\xE2\x82\xACrd",
        std::string(1, '\xFF'), longPassword(100), longPassword(767),
    };
    for (const std::string &plain : passwords) {
        SCOPED_TRACE(plain);
        const std::string text = encrypt(plain);
        ASSERT_NE("(failed)", text);
        EXPECT_EQ(text.find_first_not_of(kAlphabet), std::string::npos) << text;
        EXPECT_EQ(plain, decrypt(text));
    }
}

TEST(Crypt, LongestPasswordFitsTheStoredField)
{
    TempRoot root;
    const std::string text = encrypt(longPassword(767));
    // nonce 24 + 767 + tag 16 = 807 bytes in base 85
    EXPECT_EQ(1009u, text.size());
    EXPECT_LE(text.size(), 1024u);
}

TEST(Crypt, SamePasswordGivesDifferentTexts)
{
    TempRoot root;
    const std::string first = encrypt("hunter2");
    const std::string second = encrypt("hunter2");
    EXPECT_NE(first, second);
    EXPECT_EQ("hunter2", decrypt(first));
    EXPECT_EQ("hunter2", decrypt(second));
}

TEST(Crypt, KeyIsMadeOnFirstUseWithModeSixHundredAndKept)
{
    TempRoot root;
    EXPECT_FALSE(root.exists(kKeyFile));
    const std::string text = encrypt("x");
    ASSERT_TRUE(root.exists(kKeyFile));
    struct stat st;
    ASSERT_EQ(0, stat(root.sys(kKeyFile).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(32, st.st_size);
    const std::string key = root.readFile(kKeyFile);
    encrypt("y");
    EXPECT_EQ(key, root.readFile(kKeyFile));
    EXPECT_EQ((std::vector<std::string>{"mount.key"}), keyFilesIn(root.sys("/usr/zelk/etc")));
}

TEST(Crypt, DecryptWithoutKeyFailsAndMakesNoKey)
{
    TempRoot root;
    const std::string text = encrypt("x");
    root.removeFile(kKeyFile);
    EXPECT_EQ("(failed)", decrypt(text));
    EXPECT_EQ(MOXI_ERR_CRYPT, MOXICErrGet());
    EXPECT_FALSE(root.exists(kKeyFile));
}

TEST(Crypt, TextOfAnotherKeyDoesNotDecrypt)
{
    std::string foreign;
    {
        TempRoot other;
        foreign = encrypt("password");
    }
    TempRoot root;
    encrypt("makes this root's key");
    EXPECT_EQ("(failed)", decrypt(foreign));
    EXPECT_EQ(MOXI_ERR_CRYPT, MOXICErrGet());
}

TEST(Crypt, KeyFileOfAnotherSizeIsRefused)
{
    TempRoot root;
    root.writeFile(kKeyFile, "short", 0600);
    EXPECT_EQ("(failed)", encrypt("x"));
    EXPECT_EQ("short", root.readFile(kKeyFile));
}

TEST(Crypt, EveryOneCharacterChangeIsRefused)
{
    TempRoot root;
    const std::string alphabet = kAlphabet;
    const std::string text = encrypt(longPassword(767));  // 807 bytes: ends in a short group
    ASSERT_EQ(1009u, text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        size_t digit = alphabet.find(text[at]);
        // every other digit in the last, short group (which has several spellings), two elsewhere
        std::vector<size_t> others;
        if (at + 4 >= text.size())
            for (size_t d = 0; d < alphabet.size(); ++d)
                others.push_back(d);
        else
            others = {(digit + 1) % 85, (digit + 42) % 85};
        for (size_t other : others) {
            if (other == digit)
                continue;
            std::string changed = text;
            changed[at] = alphabet[other];
            ASSERT_EQ("(failed)", decrypt(changed)) << "position " << at << " digit " << other;
        }
    }
}

TEST(Crypt, MalformedTextsAreRefused)
{
    TempRoot root;
    const std::string text = encrypt("password");
    const std::vector<std::string> bad = {
        "", "abc", text + "!", text.substr(0, text.size() - 1), text.substr(0, text.size() - 5),
        text.substr(1), " " + text, text + "\n", "[" + text.substr(1), std::string(60, '~'),
    };
    for (const std::string &candidate : bad) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ("(failed)", decrypt(candidate));
    }
}

TEST(Crypt, OutputSizesAreHonouredAndNothingIsCut)
{
    TempRoot root;
    const std::string plain = longPassword(767);
    const std::string text = encrypt(plain);
    const int needed = static_cast<int>(text.size()) + 1;

    std::vector<char> out(2048, 'X');
    EXPECT_EQ(nullptr, MOXICCryptSzEncrypt(plain.c_str(), out.data(), needed - 1));
    EXPECT_EQ(MOXI_ERR_BUFFER_SMALL, MOXICErrGet());
    EXPECT_EQ('X', out[0]);
    EXPECT_EQ(out.data(), MOXICCryptSzEncrypt(plain.c_str(), out.data(), needed));
    EXPECT_EQ(text.size(), std::string(out.data()).size());

    std::vector<char> back(1024, 'X');
    EXPECT_EQ(nullptr, MOXICCryptSzDecrypt(text.c_str(), back.data(), 767));
    EXPECT_EQ(MOXI_ERR_BUFFER_SMALL, MOXICErrGet());
    EXPECT_EQ('X', back[0]);
    EXPECT_EQ(back.data(), MOXICCryptSzDecrypt(text.c_str(), back.data(), 768));
    EXPECT_EQ(plain, back.data());
}

TEST(Crypt, NullArgumentsAreRefused)
{
    TempRoot root;
    char out[1025];
    EXPECT_EQ(nullptr, MOXICCryptSzEncrypt(nullptr, out, sizeof(out)));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    EXPECT_EQ(nullptr, MOXICCryptSzEncrypt("x", nullptr, 1025));
    EXPECT_EQ(nullptr, MOXICCryptSzEncrypt("x", out, 0));
    EXPECT_EQ(nullptr, MOXICCryptSzDecrypt(nullptr, out, 768));
    EXPECT_EQ(nullptr, MOXICCryptSzDecrypt("x", nullptr, 768));
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
}

/* Several processes use the key for the first time at the same moment: all end
 * with the one key, and each can read the others' texts. */
TEST(Crypt, FirstUseRaceEndsWithOneKey)
{
    constexpr int kProcesses = 8;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        TempRoot root;
        int gate[2];
        ASSERT_EQ(0, pipe(gate));
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(gate[1]);
                char byte;
                while (read(gate[0], &byte, 1) > 0) {
                }
                char out[1025];
                std::string plain = "child " + std::to_string(i);
                if (MOXICCryptSzEncrypt(plain.c_str(), out, sizeof(out)) == nullptr)
                    _exit(1);
                root.writeFile("/out" + std::to_string(i), out);
                _exit(0);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // opens the gate for all of them at once
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int i = 0; i < kProcesses; ++i)
            EXPECT_EQ("child " + std::to_string(i), decrypt(root.readFile("/out" + std::to_string(i))));
        EXPECT_EQ((std::vector<std::string>{"mount.key"}), keyFilesIn(root.sys("/usr/zelk/etc")));
    }
}

} // namespace
} // namespace zelk::test
