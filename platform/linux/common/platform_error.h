/*
 * platform_error.h - how the stand-in's calls record their failures.
 *
 * Each .cpp names itself once for the error state's file field:
 *
 *     static constexpr const char kErrFile[] = "share";
 *
 * and records a cause with ZELK_PLATFORM_ERR(code). guardedCall keeps an
 * exception (in practice an allocation failure) from crossing the C interface.
 */
#ifndef ZELK_PLATFORM_COMMON_PLATFORM_ERROR_H
#define ZELK_PLATFORM_COMMON_PLATFORM_ERROR_H

#include <new>

#include "zelkcore.h"

#define ZELK_PLATFORM_ERR(code) MOXICErrSetEx((code), kErrFile, __LINE__)

namespace zelk::detail {

/* Runs body(); when it throws, records MOXI_ERR_NO_MEMORY under file and
 * answers failed instead. */
template <typename Result, typename Body>
Result guardedCall(const char *file, Result failed, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        MOXICErrSetEx(MOXI_ERR_NO_MEMORY, file, __LINE__);
        return failed;
    }
}

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_COMMON_PLATFORM_ERROR_H */
