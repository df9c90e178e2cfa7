/*
 * error_state.h - the core library's own ways into the calling thread's error
 * state, beyond the exported MOXICErrSetEx.
 */
#ifndef ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H
#define ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H

namespace zelk::core {

/* Records code with file and line, as MOXICErrSetEx does, and a readable
 * message (printf format) that MOXICErrorGetText hands out. */
void setErrorText(unsigned int code, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace zelk::core

#endif /* ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H */
