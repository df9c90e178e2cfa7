// The remote source and option parsers over arbitrary text: no input may
// crash them, a host they hand out never begins with "-" and fits its buffer,
// nothing they hand out holds a comma or a control character (it would reach
// an option string), and an accepted target is never cut. Nothing here looks
// a name up.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "advance_options.h"
#include "log.h"
#include "remote_mount.h"
#include "self_address.h"
#include "zelkmount.h"

namespace {

/* No comma and no control character: nothing that could start another option. */
void checkOneOptionValue(const char *text)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c)
        if (*c == ',' || *c < 0x20 || *c == 0x7f)
            abort();
}

void checkHost(const char *host, size_t size)
{
    if (strnlen(host, size) >= size || host[0] == '-' || host[0] == '\0')
        abort();
    checkOneOptionValue(host);
}

void ignoreMessage(const char *) {}

void nfsSource(const std::string &text)
{
    NFSRecord record;
    if (record.init() != 0 || record.Record::setSource(text.c_str()) != 0)
        return;
    char host[64];
    if (record.getIp(host, sizeof(host)) == 0)
        checkHost(host, sizeof(host));
    char target[128];
    if (record.getRemoteTarget(target, sizeof(target)) == 0) {
        if (strnlen(target, sizeof(target)) == 0)
            abort();
        checkOneOptionValue(target);
    }
    // What callers are told agrees with what the extractor decides.
    static char wide[4096];
    if (record.getSourceFault().empty() != (record.getIp(wide, sizeof(wide)) == 0))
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
        // Only the two pairs the appliance writes lead a source that is taken.
        if (text.compare(0, 2, "//") != 0 && text.compare(0, 2, "\\\\") != 0)
            abort();
        checkHost(host, sizeof(host));
        if (share[0] == '\0' || share[0] == '-' || strlen(share) + 1 > sizeof(share))
            abort();
        checkOneOptionValue(share);
    }
    static char wideHost[4096];
    static char wideShare[4096];
    if (record.getSourceFault().empty() !=
        (record.getIpShare(wideHost, sizeof(wideHost), wideShare, sizeof(wideShare)) == 0))
        abort();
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
    // The refusals log; the fuzzer wants their rules, not the system log.
    zelk::detail::setLogSink(ignoreMessage);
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
