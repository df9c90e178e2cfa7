// Text hashes, sized for the configuration: one hash per section, 100,000
// sections of about fifteen keys in one process. So a hash is a single block:
// a header, an entry array in insertion order, an open-addressing index only
// once it holds more than a handful of keys, and the texts themselves
// ("key\0value\0" ...). A short hash is searched linearly by stored hash code.
#include "sz_hash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char kErrFile[] = "sz_hash";

struct Entry {
    uint32_t code;      // hash code of the key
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

char *textOf(MOXI_SZ_HASH *h)
{
    return reinterpret_cast<char *>(indexOf(h) + h->indexCap);
}

const char *textOf(const MOXI_SZ_HASH *h)
{
    return reinterpret_cast<const char *>(indexOf(h) + h->indexCap);
}

uint32_t hashCode(const char *key)
{
    uint32_t code = 2166136261u;  // FNV-1a
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p)
        code = (code ^ *p) * 16777619u;
    return code;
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

void indexInsert(MOXI_SZ_HASH *h, uint32_t entry)
{
    uint32_t mask = h->indexCap - 1;
    uint32_t *index = indexOf(h);
    uint32_t slot = entriesOf(h)[entry].code & mask;
    while (index[slot] != 0)
        slot = (slot + 1) & mask;
    index[slot] = entry + 1;
}

constexpr uint32_t kAbsent = UINT32_MAX;

uint32_t findEntry(const MOXI_SZ_HASH *h, const char *key, uint32_t code)
{
    const Entry *entries = entriesOf(h);
    const char *text = textOf(h);
    if (h->indexCap == 0) {
        for (uint32_t i = 0; i < h->count; ++i)
            if (entries[i].code == code && strcmp(text + entries[i].keyAt, key) == 0)
                return i;
        return kAbsent;
    }
    uint32_t mask = h->indexCap - 1;
    const uint32_t *index = indexOf(h);
    for (uint32_t slot = code & mask; index[slot] != 0; slot = (slot + 1) & mask) {
        uint32_t i = index[slot] - 1;
        if (entries[i].code == code && strcmp(text + entries[i].keyAt, key) == 0)
            return i;
    }
    return kAbsent;
}

size_t blockSize(uint32_t entryCap, uint32_t indexCap, uint32_t textCap)
{
    return sizeof(MOXI_SZ_HASH) + sizeof(Entry) * entryCap + sizeof(uint32_t) * indexCap + textCap;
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
    char *text = textOf(to);
    for (uint32_t i = 0; i < h->count; ++i) {
        const char *key = textOf(h) + from[i].keyAt;
        const char *value = textOf(h) + from[i].valueAt;
        size_t keySize = strlen(key) + 1;
        size_t valueSize = strlen(value) + 1;
        into[i].code = from[i].code;
        into[i].keyAt = to->textUsed;
        memcpy(text + to->textUsed, key, keySize);
        to->textUsed += static_cast<uint32_t>(keySize);
        into[i].valueAt = to->textUsed;
        memcpy(text + to->textUsed, value, valueSize);
        to->textUsed += static_cast<uint32_t>(valueSize);
        if (indexCap != 0)
            indexInsert(to, i);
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
    TextCopy(const MOXI_SZ_HASH *h, const char *text, size_t size) : text_(text)
    {
        auto at = reinterpret_cast<uintptr_t>(text);
        auto begin = reinterpret_cast<uintptr_t>(h);
        auto end = reinterpret_cast<uintptr_t>(textOf(h) + h->textCap);
        if (at < begin || at >= end)
            return;
        owned_ = static_cast<char *>(malloc(size));
        if (owned_ != nullptr)
            memcpy(owned_, text, size);
        text_ = owned_;
    }
    ~TextCopy() { free(owned_); }
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    bool ok() const { return text_ != nullptr; }
    const char *text() const { return text_; }

private:
    const char *text_;
    char *owned_ = nullptr;
};

uint32_t appendText(MOXI_SZ_HASH *h, const char *text, size_t size)
{
    uint32_t at = h->textUsed;
    memcpy(textOf(h) + at, text, size);
    h->textUsed += static_cast<uint32_t>(size);
    return at;
}

int replaceValue(MOXI_SZ_HASH **hash, uint32_t entry, const char *value, size_t valueSize)
{
    MOXI_SZ_HASH *h = *hash;
    char *old = textOf(h) + entriesOf(h)[entry].valueAt;
    size_t oldSize = strlen(old) + 1;
    if (valueSize <= oldSize) {
        memmove(old, value, valueSize);
        h->textDead += static_cast<uint32_t>(oldSize - valueSize);
        return 0;
    }
    // value may lie inside this hash (a text handed out before): keep a copy across the move.
    TextCopy copy(h, value, valueSize);
    if (!copy.ok() || !reserve(hash, /*newEntry=*/false, valueSize)) {
        MOXICErrSetEx(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__);
        return -1;
    }
    h = *hash;
    h->textDead += static_cast<uint32_t>(strlen(textOf(h) + entriesOf(h)[entry].valueAt) + 1);
    entriesOf(h)[entry].valueAt = appendText(h, copy.text(), valueSize);
    return 0;
}

} // namespace

namespace zelk::core {

size_t hashSize(const MOXI_SZ_HASH *hash)
{
    return hash == nullptr ? 0 : hash->count;
}

const char *hashKeyAt(const MOXI_SZ_HASH *hash, size_t i)
{
    return textOf(hash) + entriesOf(hash)[i].keyAt;
}

const char *hashValueAt(const MOXI_SZ_HASH *hash, size_t i)
{
    return textOf(hash) + entriesOf(hash)[i].valueAt;
}

bool hashShrinkToFit(MOXI_SZ_HASH **hash)
{
    MOXI_SZ_HASH *h = *hash;
    uint32_t live = h->textUsed - h->textDead;
    if (h->entryCap == h->count && h->textCap == live)
        return true;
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
        MOXICErrSetEx(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__);
        return nullptr;
    }
    *h = MOXI_SZ_HASH{0, entryCap, 0, 0, textCap, 0};
    return h;
}

int MOXICSzHashSetValue(MOXI_SZ_HASH **hash, const char *key, const char *value)
{
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__);
        return -1;
    }
    size_t keySize = strlen(key) + 1;
    size_t valueSize = strlen(value) + 1;
    if (keySize + valueSize >= kMaxText) {
        MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__);
        return -1;
    }
    uint32_t code = hashCode(key);
    uint32_t entry = findEntry(*hash, key, code);
    if (entry != kAbsent)
        return replaceValue(hash, entry, value, valueSize);

    // key or value may lie inside this hash; keep copies across the move.
    TextCopy keyCopy(*hash, key, keySize);
    TextCopy valueCopy(*hash, value, valueSize);
    if (!keyCopy.ok() || !valueCopy.ok() || !reserve(hash, /*newEntry=*/true, keySize + valueSize)) {
        MOXICErrSetEx(MOXI_ERR_NO_MEMORY, kErrFile, __LINE__);
        return -1;
    }
    MOXI_SZ_HASH *h = *hash;
    uint32_t i = h->count++;
    Entry &added = entriesOf(h)[i];
    added.code = code;
    added.keyAt = appendText(h, keyCopy.text(), keySize);
    added.valueAt = appendText(h, valueCopy.text(), valueSize);
    if (h->indexCap != 0)
        indexInsert(h, i);
    return 0;
}

const char *MOXICSzHashGetValue(const MOXI_SZ_HASH *hash, const char *key)
{
    if (hash == nullptr || key == nullptr) {
        MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__);
        return nullptr;
    }
    // An absent key is an ordinary answer: it leaves the error state alone.
    uint32_t entry = findEntry(hash, key, hashCode(key));
    return entry == kAbsent ? nullptr : textOf(hash) + entriesOf(hash)[entry].valueAt;
}

int MOXICSzHashEnumKey(const MOXI_SZ_HASH *hash, MOXI_SZ_LIST **list)
{
    if (hash == nullptr || list == nullptr || *list == nullptr) {
        MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__);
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
        MOXICErrSetEx(MOXI_ERR_BAD_PARAMETER, kErrFile, __LINE__);
        return -1;
    }
    return static_cast<int>(hash->count);
}

void MOXICSzHashFree(MOXI_SZ_HASH *hash)
{
    free(hash);
}

} // extern "C"
