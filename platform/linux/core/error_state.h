/*
 * error_state.h - the core library's own ways into the calling thread's error
 * state, beyond the exported MOXICErrSetEx.
 */
#ifndef ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H
#define ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H

namespace zelk::core {

/* Room for the file text and the readable account; longer ones are cut. */
constexpr unsigned kErrorFileSize = 4096;
constexpr unsigned kErrorTextSize = 1024;

/* Records code with file and line, as MOXICErrSetEx does, and a readable
 * message (printf format) that MOXICErrorGetText hands out. */
void setErrorText(unsigned int code, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Keeps the calling thread's error state across calls whose failures do not
 * matter to the caller (a setting read with a fallback). */
class PreservedError {
public:
    PreservedError();
    ~PreservedError();
    PreservedError(const PreservedError &) = delete;
    PreservedError &operator=(const PreservedError &) = delete;

private:
    unsigned int code_;
    int line_;
    char file_[kErrorFileSize];
    char text_[kErrorTextSize];
};

} // namespace zelk::core

#endif /* ZELK_PLATFORM_LINUX_CORE_ERROR_STATE_H */
