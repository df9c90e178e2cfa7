/*
 * Feature and limit queries, read from the settings file "/etc/zelkinfo.conf"
 * ("key = value" lines), and the administrators-group test.
 */
#include <limits.h>

#include <string>

#include "common/platform_error.h"
#include "common/text_rules.h"
#include "common/user_db.h"
#include "sys_path.h"
#include "zelksdk.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "sdk";

/* Longer than any value these keys have; a longer one is not a valid value. */
constexpr int kSettingSize = 256;

/* The setting's value without surrounding blanks; empty when absent or when
 * the file cannot be read (the features are then off and the limits unset). */
std::string readSetting(const char *key)
{
    char value[kSettingSize] = {};
    const std::string file = sysPath("/etc/zelkinfo.conf");
    if (MOXICFileGetKeyValue(file.c_str(), key, value, sizeof(value), 0) < 0)
        return {};
    value[sizeof(value) - 1] = '\0';
    return std::string(trimBlanks(value));
}

int supportGet(const char *key)
{
    if (key == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return 0;
    }
    return readSetting(key) == "yes" ? 1 : 0;
}

int maxConnectionGet()
{
    unsigned long limit = 0;
    if (!parseDecimal(readSetting("max_remote_connection"), INT_MAX, limit))
        return 0;
    return static_cast<int>(limit);
}

int isAdminGroupMember(const char *user)
{
    if (user == nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return -1;
    }
    switch (lookUpMembership(user, "administrators")) {
    case Lookup::Found:
        return 1;
    case Lookup::Missing:
        return 0;
    case Lookup::Unreadable:
        break;
    }
    ZELK_PLATFORM_ERR(MOXI_ERR_OPEN_FAILED);
    return -1;
}

} // namespace
} // namespace zelk::detail

extern "C" {

int MOXICSupportGet(const char *key)
{
    return zelk::detail::guardedCall("sdk", 0, [&] { return zelk::detail::supportGet(key); });
}

int MOXICMaxConnectionGet(void)
{
    return zelk::detail::guardedCall("sdk", 0, [] { return zelk::detail::maxConnectionGet(); });
}

int MOXIGroupIsAdminGroupMem(const char *user, int /*flags*/)
{
    return zelk::detail::guardedCall("sdk", -1, [&] { return zelk::detail::isAdminGroupMember(user); });
}

} // extern "C"
