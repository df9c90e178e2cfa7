// The remote source and option parsers over arbitrary text: no input may
// crash them, a host they hand out never begins with "-" and fits its buffer,
// and an accepted target is never cut. Nothing here looks a name up.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "advance_options.h"
#include "remote_mount.h"
#include "zelkmount.h"

namespace {

void checkHost(const char *host, size_t size)
{
    if (strnlen(host, size) >= size || host[0] == '-' || host[0] == '\0')
        abort();
}

void nfsSource(const std::string &text)
{
    NFSRecord record;
    if (record.init() != 0 || record.Record::setSource(text.c_str()) != 0)
        return;
    char host[64];
    if (record.getIp(host, sizeof(host)) == 0)
        checkHost(host, sizeof(host));
    char target[128];
    if (record.getRemoteTarget(target, sizeof(target)) == 0 && strnlen(target, sizeof(target)) == 0)
        abort();
}

void cifsSource(const std::string &text)
{
    CIFSRecord record;
    if (record.init() != 0 || record.Record::setSource(text.c_str()) != 0)
        return;
    char host[64];
    char share[64];
    if (record.getIpShare(host, sizeof(host), share, sizeof(share)) == 0) {
        checkHost(host, sizeof(host));
        if (share[0] == '\0' || strlen(share) + 1 > sizeof(share))
            abort();
    }
}

void advanceOptions(const std::string &text)
{
    using zelk::detail::AdvanceOptionsOrigin;
    for (bool secure : {false, true}) {
        std::string newText = zelk::detail::refusedAdvanceOption(text.c_str(), AdvanceOptionsOrigin::NewText, secure);
        std::string stored = zelk::detail::refusedAdvanceOption(text.c_str(), AdvanceOptionsOrigin::Stored, secure);
        // A stored text is held to fewer rules than a new one.
        if (!stored.empty() && newText.empty())
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1 << 14)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.substr(0, text.find('\0'));
    switch (data[0] % 4) {
    case 0:
        nfsSource(text);
        break;
    case 1:
        cifsSource(text);
        break;
    case 2:
        advanceOptions(text);
        break;
    default:
        zelk::detail::numericAddress(text.c_str());
        break;
    }
    return 0;
}
