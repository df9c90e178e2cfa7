// Text lists and text hashes of the platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkcore.h"

namespace {

// The calls take the handle by address (they may move it), so the owners hold a plain pointer.
struct OwnedList {
    // The destructor reads the member when the scope ends, so it frees the block's latest address
    // even if a call has moved it. Copying an owner would free the block twice.
    MOXI_SZ_LIST *list = MOXICSzListAlloc(1024);
    ~OwnedList() { MOXICSzListFree(list); }
};
struct OwnedHash {
    MOXI_SZ_HASH *hash = MOXICSzHashAlloc(1024);
    ~OwnedHash() { MOXICSzHashFree(hash); }
};

std::vector<std::string> itemsOf(const MOXI_SZ_LIST *list)
{
    std::vector<std::string> items;
    // Every index below count must give a non-null text, as std::string cannot be built from null.
    // The strings are copies and outlive the list.
    for (int i = 0; i < list->count; ++i)
        items.emplace_back(MOXICSzListGet(list, i));
    return items;
}

std::vector<std::string> keysOf(const MOXI_SZ_HASH *hash)
{
    OwnedList keys;
    // The list starts empty, so the number of keys added must equal the hash's own count.
    EXPECT_EQ(MOXICSzHashCount(hash), MOXICSzHashEnumKey(hash, &keys.list));
    // The result is built before keys is destroyed, so it does not point into the freed list.
    return itemsOf(keys.list);
}

TEST(SzList, KeepsCopiesInOrderAndGrowsPastTheHint)
{
    // A hint of 2 against 100 items forces growth. This list has no owner and is freed by hand at
    // the end.
    MOXI_SZ_LIST *list = MOXICSzListAlloc(2);
    ASSERT_NE(nullptr, list);
    std::vector<std::string> added;
    for (int i = 0; i < 100; ++i) {
        std::string text = "item " + std::to_string(i);
        // Add returns the index of the new item, so the first call gives 0 and success means "not
        // negative".
        EXPECT_EQ(i, MOXICSzListAdd(&list, text.c_str()));
        added.push_back(text);
        // Overwriting at the same length reuses the string's buffer, so a list that had kept the
        // pointer would now show only # signs.
        text.assign(text.size(), '#');  // the list holds its own copy
    }
    EXPECT_EQ(100, list->count);
    EXPECT_GE(list->capacity, list->count);
    EXPECT_EQ(added, itemsOf(list));
    MOXICSzListFree(list);
}

TEST(SzList, OutOfRangeIsNullAndLeavesTheErrorState)
{
    OwnedList owned;
    // The 0 is the index of the first item. An empty text is a real item and must stay distinct
    // from the null given for a bad index.
    ASSERT_EQ(0, MOXICSzListAdd(&owned.list, ""));
    // A known error is planted first; reads outside the range must neither replace nor clear it.
    MOXICErrSetEx(MOXI_ERR_TIMEOUT, "test", 1);
    EXPECT_STREQ("", MOXICSzListGet(owned.list, 0));
    EXPECT_EQ(nullptr, MOXICSzListGet(owned.list, 1));
    EXPECT_EQ(nullptr, MOXICSzListGet(owned.list, -1));
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
}

TEST(SzList, NullArgumentsAreRefused)
{
    OwnedList owned;
    MOXI_SZ_LIST *none = nullptr;
    // The calls run while the array is being filled, in order, before the loop starts. The error
    // code checked after the loop is therefore the one these calls left.
    struct Case {
        const char *name;
        bool refused;
    } cases[] = {
        {"null handle", MOXICSzListAdd(nullptr, "x") < 0},
        {"null list", MOXICSzListAdd(&none, "x") < 0},
        {"null text", MOXICSzListAdd(&owned.list, nullptr) < 0},
        {"get from null", MOXICSzListGet(nullptr, 0) == nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.refused);
    }
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    // The refused null text must not have added an item.
    EXPECT_EQ(0, owned.list->count);
    // Freeing null has to be harmless, as with free().
    MOXICSzListFree(nullptr);
}

TEST(SzHash, SetGetReplaceAndInsertionOrder)
{
    OwnedHash owned;
    ASSERT_NE(nullptr, owned.hash);
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "mount point", "/share/a"));
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "type", "cifs"));
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "auto mount", "yes"));
    // Setting an existing key also returns 0, so the result does not tell a replacement from a new
    // key.
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "type", "nfs"));                      // shorter
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "auto mount", "a much longer value"));  // longer
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "", ""));
    EXPECT_STREQ("/share/a", MOXICSzHashGetValue(owned.hash, "mount point"));
    EXPECT_STREQ("nfs", MOXICSzHashGetValue(owned.hash, "type"));
    EXPECT_STREQ("a much longer value", MOXICSzHashGetValue(owned.hash, "auto mount"));
    EXPECT_STREQ("", MOXICSzHashGetValue(owned.hash, ""));
    // Keys are compared with case, so "Type" is not "type".
    EXPECT_EQ(nullptr, MOXICSzHashGetValue(owned.hash, "Type"));
    // Six calls used four different keys, and the empty key counts as one of them.
    EXPECT_EQ(4, MOXICSzHashCount(owned.hash));
    // A replaced key keeps its first position: "type" stays second although it was set again
    // later.
    EXPECT_EQ((std::vector<std::string>{"mount point", "type", "auto mount", ""}), keysOf(owned.hash));
}

TEST(SzHash, ValueTakenFromTheSameHashSurvivesTheMove)
{
    OwnedHash owned;
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "a", "first value"));
    for (int round = 0; round < 50; ++round) {
        // Doubling a value read from the hash itself: the source lies inside the block that moves.
        std::string expected = std::string(MOXICSzHashGetValue(owned.hash, "a")) + "+";
        std::string key = "k" + std::to_string(round);
        // The value pointer is obtained before the call and points into the hash, so SetValue must
        // not read it from the old block after a move. In round 0 this stores "first value" under
        // k0, and the next line makes "a" "first value+".
        ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, key.c_str(), MOXICSzHashGetValue(owned.hash, "a")));
        ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "a", expected.c_str()));
        EXPECT_EQ(expected, MOXICSzHashGetValue(owned.hash, "a"));
        // The key of this round holds the value from before the plus sign was added.
        EXPECT_EQ(expected.substr(0, expected.size() - 1), MOXICSzHashGetValue(owned.hash, key.c_str()));
    }
}

// Large hashes switch to an index; repeated replacements reclaim their room.
TEST(SzHash, ManyKeysAndManyReplacementsStayCorrect)
{
    OwnedHash owned;
    constexpr int kKeys = 5000;
    for (int i = 0; i < kKeys; ++i) {
        std::string key = "key " + std::to_string(i);
        ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, key.c_str(), std::to_string(i).c_str()));
    }
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 36 and start over, so values mostly grow by one and sometimes drop
        // to nothing; round 199 leaves 199 % 37 = 14 characters.
        std::string value(static_cast<size_t>(round % 37), 'v');
        ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "key 7", value.c_str()));
        EXPECT_EQ(value, MOXICSzHashGetValue(owned.hash, "key 7"));
    }
    // The 200 replacements must not have added any keys.
    EXPECT_EQ(kKeys, MOXICSzHashCount(owned.hash));
    // The sample takes 1, 98, 195 and so on. It passes over 7, whose value no longer equals its
    // number.
    for (int i = 1; i < kKeys; i += 97) {
        SCOPED_TRACE(i);
        std::string key = "key " + std::to_string(i);
        EXPECT_EQ(std::to_string(i), MOXICSzHashGetValue(owned.hash, key.c_str()));
    }
    std::vector<std::string> keys = keysOf(owned.hash);
    // This stops the test on a wrong size, since front() and back() are undefined on an empty
    // vector.
    ASSERT_EQ(static_cast<size_t>(kKeys), keys.size());
    EXPECT_EQ("key 0", keys.front());
    EXPECT_EQ("key 4999", keys.back());
}

TEST(SzHash, EnumKeyAppendsToWhatTheListHolds)
{
    OwnedHash owned;
    OwnedList list;
    ASSERT_EQ(0, MOXICSzListAdd(&list.list, "already"));
    ASSERT_EQ(0, MOXICSzHashSetValue(&owned.hash, "x", "1"));
    // The result counts the keys added, 1, and not the list's new length, 2.
    EXPECT_EQ(1, MOXICSzHashEnumKey(owned.hash, &list.list));
    EXPECT_EQ((std::vector<std::string>{"already", "x"}), itemsOf(list.list));
}

TEST(SzHash, NullArgumentsAreRefused)
{
    OwnedHash owned;
    OwnedList list;
    // These two are null handles with valid addresses, a different case from passing a null
    // address as in "set null handle".
    MOXI_SZ_HASH *none = nullptr;
    MOXI_SZ_LIST *noList = nullptr;
    struct Case {
        const char *name;
        bool refused;
    } cases[] = {
        {"set null handle", MOXICSzHashSetValue(nullptr, "k", "v") < 0},
        {"set null hash", MOXICSzHashSetValue(&none, "k", "v") < 0},
        {"set null key", MOXICSzHashSetValue(&owned.hash, nullptr, "v") < 0},
        {"set null value", MOXICSzHashSetValue(&owned.hash, "k", nullptr) < 0},
        {"get null hash", MOXICSzHashGetValue(nullptr, "k") == nullptr},
        {"get null key", MOXICSzHashGetValue(owned.hash, nullptr) == nullptr},
        {"enum null hash", MOXICSzHashEnumKey(nullptr, &list.list) < 0},
        {"enum null list", MOXICSzHashEnumKey(owned.hash, &noList) < 0},
        {"count null", MOXICSzHashCount(nullptr) < 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.refused);
    }
    EXPECT_EQ(MOXI_ERR_BAD_PARAMETER, MOXICErrGet());
    // Neither the null key nor the null value may leave a half-made entry behind.
    EXPECT_EQ(0, MOXICSzHashCount(owned.hash));
    MOXICSzHashFree(nullptr);
}

TEST(SzHash, AbsentKeyLeavesTheErrorState)
{
    OwnedHash owned;
    // An absent key is an ordinary answer, given by the null result alone, so the planted error
    // must survive the look-up.
    MOXICErrSetEx(MOXI_ERR_TIMEOUT, "test", 1);
    EXPECT_EQ(nullptr, MOXICSzHashGetValue(owned.hash, "missing"));
    EXPECT_EQ(MOXI_ERR_TIMEOUT, MOXICErrGet());
}

} // namespace
