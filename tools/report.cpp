#include "report.h"

#include <stdio.h>

#include "zelkcore.h"

namespace zelk::cli {
namespace {

std::string g_commandName;

struct PlatformCode {
    unsigned int code;
    const char *name;
    const char *text;
};

/* Codes that only the platform records; the library's own are in its table. */
constexpr PlatformCode kPlatformCodes[] = {
    {MOXI_ERR_NO_MEMORY, "MOXI_ERR_NO_MEMORY", "out of memory"},
    {MOXI_ERR_IO, "MOXI_ERR_IO", "input or output failed"},
    {MOXI_ERR_BAD_FORMAT, "MOXI_ERR_BAD_FORMAT", "a file is malformed"},
    {MOXI_ERR_TIMEOUT, "MOXI_ERR_TIMEOUT", "a program ran past its deadline and was stopped"},
    {MOXI_ERR_EXEC_FAILED, "MOXI_ERR_EXEC_FAILED", "a program could not be started or did not end normally"},
    {MOXI_ERR_CRYPT, "MOXI_ERR_CRYPT", "a password could not be enciphered or deciphered"},
};

} // namespace

void setCommandName(const std::string &name)
{
    g_commandName = name;
}

void reportError(const std::string &text)
{
    std::string prefix = g_commandName.empty() ? "zelkmount" : "zelkmount " + g_commandName;
    fprintf(stderr, "%s: %s\n", prefix.c_str(), text.c_str());
}

void reportErrorState(const std::string &what)
{
    std::string why = errorStateText();
    reportError(why.empty() ? what : what + ": " + why);
}

void clearErrorState()
{
    MOXICErrSetEx(MOXI_ERR_NONE, "", 0);
}

std::string errorCodeText(unsigned int code)
{
    if (code == ERR_NONE)
        return "";
    if (const char *name = zelkErrName(code))
        return std::string(zelkErrText(code)) + " (" + name + ")";
    for (const PlatformCode &known : kPlatformCodes)
        if (known.code == code)
            return std::string(known.text) + " (" + known.name + ")";
    char hex[32];
    snprintf(hex, sizeof(hex), "error 0x%04X", code);
    return hex;
}

std::string errorStateText()
{
    return errorCodeText(MOXICErrGet());
}

std::string mountResultText(int result)
{
    std::string why;
    switch (result) {
    case -2:
        return "the limit on simultaneous mounts is reached";
    case -3:
        why = "the actor may not mount there, or the server denied access";
        break;
    case -4:
        why = "the server or share cannot be reached";
        break;
    case -5:
        why = "a folder the mount needs cannot be resolved";
        break;
    case -6:
        return "the mount point is a home folder itself or lies above home folders";
    case -7:
        return "the mount point is a \"Quillharbour\" folder or lies inside one";
    case -8:
        return "the mount point is a shared folder itself";
    case 1:
        why = "the mount program refused its arguments";
        break;
    default:
        why = "the mount failed";
        break;
    }
    std::string state = errorStateText();
    return state.empty() ? why : why + ": " + state;
}

const char *typeName(_mount_type_ type)
{
    switch (type) {
    case MNT_TYPE_ISO:
        return "iso";
    case MNT_TYPE_NFS:
        return "nfs";
    case MNT_TYPE_CIFS:
        return "cifs";
    default:
        return "";
    }
}

const char *statusName(_mount_status_ status)
{
    switch (status) {
    case MNT_STATUS_CONNECTED:
        return "connected";
    case MNT_STATUS_DISCONNECTED:
        return "disconnected";
    case MNT_STATUS_FAIL_REACH_LIMIT:
        return "fail_reach_limit";
    default:
        return "fail";
    }
}

} // namespace zelk::cli
