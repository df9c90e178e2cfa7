// Names and short texts of the error codes the library records, for callers
// that report a failure to a person (the command-line front end among them),
// and the calling thread's error state as the public header offers it.
#include <stdio.h>

#include <string>

#include "zelkmount.h"

#include "log.h"
#include "zelkcore.h"

namespace {

// One row per code. The name and text are string literals, so the pointers that zelkErrName and
// zelkErrText hand out stay valid for the whole run and must not be freed.
struct ErrorCodeInfo {
    unsigned int code;
    const char *name;
    const char *text;
};

constexpr ErrorCodeInfo kErrorCodes[] = {
    {ERR_NONE, "ERR_NONE", "no error"},
    {ERR_BUFFER_TOO_SMALL, "ERR_BUFFER_TOO_SMALL", "a text is too long"},
    {ERR_ACCESS_DENIED, "ERR_ACCESS_DENIED", "the actor may not make this mount (a mount point outside the own home, or an image the actor cannot read)"},
    {ERR_OPEN_FAILED, "ERR_OPEN_FAILED", "a file, folder or program could not be opened"},
    {ERR_BAD_PARAMETER, "ERR_BAD_PARAMETER", "an argument is missing or not allowed"},
    {ERR_BAD_SOURCE, "ERR_BAD_SOURCE", "the source is missing or malformed"},
    {ERR_SOURCE_IS_LOCAL, "ERR_SOURCE_IS_LOCAL", "source is this appliance"},
    {ERR_SHARE_REFUSED, "ERR_SHARE_REFUSED", "the shared folder does not take mounts"},
    {ERR_NOT_FOUND, "ERR_NOT_FOUND", "not found"},
    {ERR_NO_SUCH_USER, "ERR_NO_SUCH_USER", "no such user"},
    {ERR_SHARE_HAS_NFS_RULE, "ERR_SHARE_HAS_NFS_RULE", "the shared folder is exported over NFS"},
    {ERR_VOLUME_REFUSED, "ERR_VOLUME_REFUSED", "the volume does not take mounts"},
    {ERR_BAD_MOUNT_PATH, "ERR_BAD_MOUNT_PATH", "the mount point is not a usable folder of a shared folder"},
    {ERR_OTHER_SOURCE_MOUNTED, "ERR_OTHER_SOURCE_MOUNTED", "another source is mounted on the mount point"},
    // Codes only the platform records; a failed call of the library passes them on.
    {MOXI_ERR_NO_MEMORY, "MOXI_ERR_NO_MEMORY", "out of memory"},
    {MOXI_ERR_IO, "MOXI_ERR_IO", "input or output failed"},
    {MOXI_ERR_BAD_FORMAT, "MOXI_ERR_BAD_FORMAT", "a file is malformed"},
    {MOXI_ERR_TIMEOUT, "MOXI_ERR_TIMEOUT", "a program ran past its deadline and was stopped"},
    {MOXI_ERR_EXEC_FAILED, "MOXI_ERR_EXEC_FAILED", "a program could not be started or did not end normally"},
    {MOXI_ERR_CRYPT, "MOXI_ERR_CRYPT", "a password could not be enciphered or deciphered"},
};

const ErrorCodeInfo *findCode(unsigned int code)
{
    for (const ErrorCodeInfo &info : kErrorCodes)
        if (info.code == code)
            return &info;
    return nullptr;
}

// The platform's account of the failure without the file it names (the
// caller names that file itself): "<file>: why" gives "why", and a line of it,
// "<file>:<n>: why", gives "line <n>: why". "" when it has none.
std::string platformReason()
{
    const std::string text = MOXICErrorGetText();
    const std::string file = MOXICErrorGetFile();
    if (text.empty() || file.empty() || text.compare(0, file.size(), file) != 0 ||
        text.compare(file.size(), 1, ":") != 0)
        return text;
    std::string rest = text.substr(file.size() + 1);
    const std::string lineMark = std::to_string(MOXICErrorGetLine()) + ": ";
    if (MOXICErrorGetLine() > 0 && rest.compare(0, lineMark.size(), lineMark) == 0)
        return "line " + rest;
    return rest.compare(0, 1, " ") == 0 ? rest.substr(1) : rest;
}

} // namespace

// Null for a code without a row, so callers must test the result before building text from it, as
// zelkLastErrorLine and planRefusalStep do.
const char *zelkErrName(unsigned int code)
{
    const ErrorCodeInfo *info = findCode(code);
    return info ? info->name : nullptr;
}

const char *zelkErrText(unsigned int code)
{
    const ErrorCodeInfo *info = findCode(code);
    return info ? info->text : nullptr;
}

unsigned int zelkLastError()
{
    return MOXICErrGet();
}

const char *zelkLastErrorText()
{
    return MOXICErrorGetText();
}

const char *zelkLastErrorDetail()
{
    return zelk::detail::errorDetail();
}

std::string zelkLastErrorLine()
{
    const unsigned int code = zelkLastError();
    const std::string detail = zelkLastErrorDetail();
    const char *name = code == ERR_NONE ? nullptr : zelkErrName(code);
    if (!detail.empty())
        return name != nullptr ? detail + " (" + name + ")" : detail;
    if (code == ERR_NONE)
        return "";
    const std::string reason = platformReason();
    if (!reason.empty())
        return name != nullptr ? reason + " (" + name + ")" : reason;
    if (name == nullptr) {
        char hex[32];
        snprintf(hex, sizeof(hex), "error 0x%04X", code);
        return hex;
    }
    const char *text = zelkErrText(code);
    return std::string(text != nullptr ? text : name) + " (" + name + ")";
}

void zelkSetLogSink(zelk_log_target target, bool notes, zelk_log_function function, void *context)
{
    zelk::detail::setCallerLogSink(target, notes, function, context);
}

// The dry-run steps call this before they plan, so that an error left by earlier work is not
// reported as the reason for a refusal.
void zelkClearError()
{
    ZELK_SET_ERR_AT("", 0, MOXI_ERR_NONE);
}
