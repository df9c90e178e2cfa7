// Text hashes, sized for the configuration: one hash per section, 100,000
// sections of about fifteen keys in one process. So a hash is a single block:
// a header, an entry array in insertion order, an open-addressing index only
// once it holds more than a handful of keys, a byte of each key's hash code
// (its tag), and the texts themselves ("key\0value\0" ...). A short hash is
// searched linearly, a key compared only where its tag matches.
#include "sz_hash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "common/platform_error.h"

namespace {

constexpr const char kErrFile[] = "sz_hash";

struct Entry {
    uint32_t keyAt;     // offsets into the text area
    uint32_t valueAt;
};

// Up to this many entry slots a linear scan is cheaper than an index.
constexpr uint32_t kLinearLimit = 16;
// Texts of one hash stay below this, so every offset fits 32 bits with room to double.
constexpr size_t kMaxText = size_t(1) << 30;

} // namespace

struct MOXI_SZ_HASH {
    uint32_t count;
    uint32_t entryCap;
    uint32_t indexCap;   // 0, or a power of two above twice entryCap
    uint32_t textUsed;
    uint32_t textCap;
    uint32_t textDead;   // bytes of replaced values not yet reclaimed
};

namespace {

Entry *entriesOf(MOXI_SZ_HASH *h)
{
    return reinterpret_cast<Entry *>(h + 1);
}

const Entry *entriesOf(const MOXI_SZ_HASH *h)
{
    return reinterpret_cast<const Entry *>(h + 1);
}

uint32_t *indexOf(MOXI_SZ_HASH *h)
{
    return reinterpret_cast<uint32_t *>(entriesOf(h) + h->entryCap);
}

const uint32_t *indexOf(const MOXI_SZ_HASH *h)
{
    return reinterpret_cast<const uint32_t *>(entriesOf(h) + h->entryCap);
}

uint8_t *tagsOf(MOXI_SZ_HASH *h)
{
    return reinterpret_cast<uint8_t *>(indexOf(h) + h->indexCap);
}

const uint8_t *tagsOf(const MOXI_SZ_HASH *h)
{
    return reinterpret_cast<const uint8_t *>(indexOf(h) + h->indexCap);
}

char *textOf(MOXI_SZ_HASH *h)
{
    return reinterpret_cast<char *>(tagsOf(h) + h->entryCap);
}

const char *textOf(const MOXI_SZ_HASH *h)
{
    return reinterpret_cast<const char *>(tagsOf(h) + h->entryCap);
}

// Eight bytes a step (a configuration's keys are a dozen bytes or two), mixed
// by multiplication; the codes never leave the process.
uint32_t hashCode(std::string_view key)
{
    const char *at = key.data();
    size_t left = key.size();
    uint64_t code = 0x9e3779b97f4a7c15ull ^ left;
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        memcpy(&word, at, 8);
        code = (code ^ word) * 0xff51afd7ed558ccdull;
        code ^= code >> 32;
    }
    uint64_t tail = 0;
    for (size_t i = 0; i < left; ++i)
        tail |= uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
    code = (code ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<uint32_t>(code ^ (code >> 29));
}

// The byte of a code kept per entry: its top bits, as the index slots use the low ones.
uint8_t tagOf(uint32_t code)
{
    return static_cast<uint8_t>(code >> 24);
}

bool sameKey(const char *stored, std::string_view key)
{
    return strncmp(stored, key.data(), key.size()) == 0 && stored[key.size()] == '\0';
}

uint32_t indexCapFor(uint32_t entryCap)
{
    if (entryCap <= kLinearLimit)
        return 0;
    uint32_t cap = 32;
    while (cap < entryCap * 2)
        cap *= 2;
    return cap;
}

void indexInsert(MOXI_SZ_HASH *h, uint32_t entry, uint32_t code)
{
    uint32_t mask = h->indexCap - 1;
    uint32_t *index = indexOf(h);
    uint32_t slot = code & mask;
    while (index[slot] != 0)
        slot = (slot + 1) & mask;
    index[slot] = entry + 1;
}

constexpr uint32_t kAbsent = UINT32_MAX;

uint32_t findEntry(const MOXI_SZ_HASH *h, std::string_view key, uint32_t code)
{
    const Entry *entries = entriesOf(h);
    const uint8_t *tags = tagsOf(h);
    const uint8_t tag = tagOf(code);
    const char *text = textOf(h);
    if (h->indexCap == 0) {
        for (uint32_t i = 0; i < h->count; ++i)
            if (tags[i] == tag && sameKey(text + entries[i].keyAt, key))
                return i;
        return kAbsent;
    }
    uint32_t mask = h->indexCap - 1;
    const uint32_t *index = indexOf(h);
    for (uint32_t slot = code & mask; index[slot] != 0; slot = (slot + 1) & mask) {
        uint32_t i = index[slot] - 1;
        if (tags[i] == tag && sameKey(text + entries[i].keyAt, key))
            return i;
    }
    return kAbsent;
}

size_t blockSize(uint32_t entryCap, uint32_t indexCap, uint32_t textCap)
{
    return sizeof(MOXI_SZ_HASH) + (sizeof(Entry) + 1) * entryCap + sizeof(uint32_t) * indexCap + textCap;
}

// A new block with the given room holding the live entries, texts packed.
// Entry numbers stay the same. Null when out of memory; h is then untouched.
MOXI_SZ_HASH *reshape(const MOXI_SZ_HASH *h, uint32_t entryCap, uint32_t textCap)
{
    uint32_t indexCap = indexCapFor(entryCap);
    auto *to = static_cast<MOXI_SZ_HASH *>(malloc(blockSize(entryCap, indexCap, textCap)));
    if (to == nullptr)
        return nullptr;
    *to = MOXI_SZ_HASH{h->count, entryCap, indexCap, 0, textCap, 0};
    if (indexCap != 0)
        memset(indexOf(to), 0, sizeof(uint32_t) * indexCap);
    const Entry *from = entriesOf(h);
    Entry *into = entriesOf(to);
    uint8_t *tags = tagsOf(to);
    char *text = textOf(to);
    for (uint32_t i = 0; i < h->count; ++i) {
        const char *key = textOf(h) + from[i].keyAt;
        const char *value = textOf(h) + from[i].valueAt;
        size_t keySize = strlen(key) + 1;
        size_t valueSize = strlen(value) + 1;
        tags[i] = tagsOf(h)[i];
        into[i].keyAt = to->textUsed;
        memcpy(text + to->textUsed, key, keySize);
        to->textUsed += static_cast<uint32_t>(keySize);
        into[i].valueAt = to->textUsed;
        memcpy(text + to->textUsed, value, valueSize);
        to->textUsed += static_cast<uint32_t>(valueSize);
        if (indexCap != 0)
            indexInsert(to, i, hashCode(std::string_view(key, keySize - 1)));
    }
    return to;
}

// Makes room for one more entry (when newEntry) and extraText more bytes; may move *hash.
bool reserve(MOXI_SZ_HASH **hash, bool newEntry, size_t extraText)
{
    MOXI_SZ_HASH *h = *hash;
    bool entryRoom = !newEntry || h->count < h->entryCap;
    if (entryRoom && h->textUsed + extraText <= h->textCap)
        return true;
    size_t live = h->textUsed - h->textDead;
    size_t wanted = live + extraText;
    if (wanted >= kMaxText || h->count >= (UINT32_MAX >> 4))
        return false;
    // A quarter spare after the move, so that a run of additions does not move the hash each time.
    size_t textCap = h->textCap < 64 ? 64 : h->textCap;
    while (textCap < wanted + wanted / 4)
        textCap *= 2;
    uint32_t entryCap = h->entryCap;
    if (!entryRoom)
        entryCap = entryCap < 4 ? 4 : entryCap * 2;
    MOXI_SZ_HASH *to = reshape(h, entryCap, static_cast<uint32_t>(textCap));
    if (to == nullptr)
        return false;
    free(h);
    *hash = to;
    return true;
}

// A text handed to a call that may move the hash: copied only when it lies
// inside the hash's own block, else used where it is.
class TextCopy {
public:
    TextCopy(const MOXI_SZ_HASH *h, std::string_view text) : text_(text.data())
    {
        auto at = reinterpret_cast<uintptr_t>(text.data());
        auto begin = reinterpret_cast<uintptr_t>(h);
        auto end = reinterpret_cast<uintptr_t>(textOf(h) + h->textCap);
        if (at < begin || at >= end)
            return;
        owned_ = static_cast<char *>(malloc(text.size() + 1));
        if (owned_ != nullptr)
            memcpy(owned_, text.data(), text.size());
        text_ = owned_;
        ok_ = owned_ != nullptr;
    }
    ~TextCopy()
    {
        if (owned_ != nullptr)  // seldom: the usual text lies outside the hash
            free(owned_);
    }
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    bool ok() const { return ok_; }
    const char *text() const { return text_; }

private:
    const char *text_;
    char *owned_ = nullptr;
    bool ok_ = true;
};

// Appends text and its terminator; the room was reserved.
uint32_t appendText(MOXI_SZ_HASH *h, const char *text, size_t size)
{
    uint32_t at = h->textUsed;
    if (size != 0)
        memcpy(textOf(h) + at, text, size);
    textOf(h)[at + size] = '\0';
    h->textUsed += static_cast<uint32_t>(size + 1);
    return at;
}

bool replaceValue(MOXI_SZ_HASH **hash, uint32_t entry, std::string_view value)
{
    MOXI_SZ_HASH *h = *hash;
    char *old = textOf(h) + entriesOf(h)[entry].valueAt;
    size_t oldLength = strlen(old);
    if (value.size() <= oldLength) {
        if (!value.empty())
            memmove(old, value.data(), value.size());
        old[value.size()] = '\0';
        h->textDead += static_cast<uint32_t>(oldLength - value.size());
        return true;
    }
    // value may lie inside this hash (a text handed out before): keep a copy across the move.
    TextCopy copy(h, value);
    if (!copy.ok() || !reserve(hash, /*newEntry=*/false, value.size() + 1))
        return false;
    h = *hash;
    h->textDead += static_cast<uint32_t>(strlen(textOf(h) + entriesOf(h)[entry].valueAt) + 1);
    entriesOf(h)[entry].valueAt = appendText(h, copy.text(), value.size());
    return true;
}

bool addEntry(MOXI_SZ_HASH **hash, std::string_view key, std::string_view value, uint32_t code)
{
    // key or value may lie inside this hash; keep copies across the move.
    TextCopy keyCopy(*hash, key);
    TextCopy valueCopy(*hash, value);
    if (!keyCopy.ok() || !valueCopy.ok() || !reserve(hash, /*newEntry=*/true, key.size() + value.size() + 2))
        return false;
    MOXI_SZ_HASH *h = *hash;
    uint32_t i = h->count++;
    Entry &added = entriesOf(h)[i];
    tagsOf(h)[i] = tagOf(code);
    added.keyAt = appendText(h, keyCopy.text(), key.size());
    added.valueAt = appendText(h, valueCopy.text(), value.size());
    if (h->indexCap != 0)
        indexInsert(h, i, code);
    return true;
}

} // namespace

namespace zelk::core {

bool hashSet(MOXI_SZ_HASH **hash, std::string_view key, std::string_view value)
{
    if (key.size() + value.size() + 2 >= kMaxText)
        return false;
    uint32_t code = hashCode(key);
    uint32_t entry = findEntry(*hash, key, code);
    if (entry != kAbsent)
        return replaceValue(hash, entry, value);
    return addEntry(hash, key, value, code);
}

MOXI_SZ_HASH *hashAllocFor(size_t entries, size_t textBytes)
{
    if (entries >= (UINT32_MAX >> 4) || textBytes >= kMaxText)
        return nullptr;
    auto entryCap = static_cast<uint32_t>(std::max<size_t>(entries, 1));
    auto textCap = static_cast<uint32_t>(std::max<size_t>(textBytes, 1));
    uint32_t indexCap = indexCapFor(entryCap);
    auto *h = static_cast<MOXI_SZ_HASH *>(malloc(blockSize(entryCap, indexCap, textCap)));
    if (h == nullptr)
        return nullptr;
    *h = MOXI_SZ_HASH{0, entryCap, indexCap, 0, textCap, 0};
    if (indexCap != 0)
        memset(indexOf(h), 0, sizeof(uint32_t) * indexCap);
    return h;
}

size_t hashSize(const MOXI_SZ_HASH *hash)
{
    return hash == nullptr ? 0 : hash->count;
}

size_t hashTextBytes(const MOXI_SZ_HASH *hash)
{
    return hash == nullptr ? 0 : hash->textUsed - hash->textDead;
}

const char *hashKeyAt(const MOXI_SZ_HASH *hash, size_t i)
{
    return textOf(hash) + entriesOf(hash)[i].keyAt;
}

const char *hashValueAt(const MOXI_SZ_HASH *hash, size_t i)
{
    return textOf(hash) + entriesOf(hash)[i].valueAt;
}

bool hashReserve(MOXI_SZ_HASH **hash, size_t entries, size_t textBytes)
{
    MOXI_SZ_HASH *h = *hash;
    size_t entryCap = h->count + entries;
    size_t textCap = h->textUsed - h->textDead + textBytes;
    if (entryCap <= h->entryCap && h->textUsed + textBytes <= h->textCap)
        return true;
    if (entryCap >= (UINT32_MAX >> 4) || textCap >= kMaxText)
        return false;
    MOXI_SZ_HASH *to = reshape(h, static_cast<uint32_t>(std::max<size_t>(entryCap, h->entryCap)),
                               static_cast<uint32_t>(std::max<size_t>(textCap, h->textCap)));
    if (to == nullptr)
        return false;
    free(h);
    *hash = to;
    return true;
}

bool hashShrinkToFit(MOXI_SZ_HASH **hash)
{
    MOXI_SZ_HASH *h = *hash;
    uint32_t live = h->textUsed - h->textDead;
    if (h->entryCap == h->count && h->textCap == live)
        return true;
    if (h->textDead == 0 && h->indexCap == 0) {
        // Small and packed: slide the tags and texts down behind the used entries, in place.
        uint8_t *tags = tagsOf(h);
        char *text = textOf(h);
        h->entryCap = h->count;
        memmove(tagsOf(h), tags, h->count);
        memmove(textOf(h), text, h->textUsed);
        h->textCap = h->textUsed;
        void *smaller = realloc(h, blockSize(h->entryCap, 0, h->textCap));
        *hash = smaller != nullptr ? static_cast<MOXI_SZ_HASH *>(smaller) : h;
        return true;
    }
    MOXI_SZ_HASH *to = reshape(h, h->count, live);
    if (to == nullptr)
        return false;
    free(h);
    *hash = to;
    return true;
}

} // namespace zelk::core

extern "C" {

MOXI_SZ_HASH *MOXICSzHashAlloc(int hint)
{
    // The hint only sizes the first block: most hashes hold a section's dozen keys.
    uint32_t entryCap = hint < 4 ? 4 : (hint > 16 ? 16 : static_cast<uint32_t>(hint));
    uint32_t textCap = entryCap * 32;
    auto *h = static_cast<MOXI_SZ_HASH *>(malloc(blockSize(entryCap, 0, textCap)));
    if (h == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return nullptr;
    }
    *h = MOXI_SZ_HASH{0, entryCap, 0, 0, textCap, 0};
    return h;
}

int MOXICSzHashSetValue(MOXI_SZ_HASH **hash, const char *key, const char *value)
{
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!zelk::core::hashSet(hash, key, value)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

const char *MOXICSzHashGetValue(const MOXI_SZ_HASH *hash, const char *key)
{
    if (hash == nullptr || key == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // An absent key is an ordinary answer: it leaves the error state alone.
    uint32_t entry = findEntry(hash, key, hashCode(key));
    return entry == kAbsent ? nullptr : textOf(hash) + entriesOf(hash)[entry].valueAt;
}

int MOXICSzHashEnumKey(const MOXI_SZ_HASH *hash, MOXI_SZ_LIST **list)
{
    if (hash == nullptr || list == nullptr || *list == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    for (uint32_t i = 0; i < hash->count; ++i)
        if (MOXICSzListAdd(list, textOf(hash) + entriesOf(hash)[i].keyAt) < 0)
            return -1;
    return static_cast<int>(hash->count);
}

int MOXICSzHashCount(const MOXI_SZ_HASH *hash)
{
    if (hash == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    return static_cast<int>(hash->count);
}

void MOXICSzHashFree(MOXI_SZ_HASH *hash)
{
    free(hash);
}

} // extern "C"
