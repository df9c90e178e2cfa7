// The error state: one record per thread, each record replacing the last.
// The file text is copied, since a reader's error names the file it read (a
// path built at run time), not only a source file's static name.
#include "error_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "zelkcore.h"

namespace {

struct ErrorState {
    unsigned int code = MOXI_ERR_NONE;
    int line = 0;
    char file[zelk::core::kErrorFileSize] = "";
    char text[zelk::core::kErrorTextSize] = "";
};

thread_local ErrorState t_error;

void copyCut(char *to, size_t size, const char *from)
{
    if (from == nullptr)
        from = "";
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

} // namespace

namespace zelk::core {

void setErrorText(unsigned int code, const char *file, int line, const char *fmt, ...)
{
    MOXICErrSetEx(code, file, line);
    va_list args;
    va_start(args, fmt);
    vsnprintf(t_error.text, sizeof(t_error.text), fmt, args);
    va_end(args);
}

PreservedError::PreservedError() : code_(t_error.code), line_(t_error.line)
{
    memcpy(file_, t_error.file, sizeof(file_));
    memcpy(text_, t_error.text, sizeof(text_));
}

PreservedError::~PreservedError()
{
    t_error.code = code_;
    t_error.line = line_;
    memcpy(t_error.file, file_, sizeof(file_));
    memcpy(t_error.text, text_, sizeof(text_));
}

} // namespace zelk::core

extern "C" {

void MOXICErrSetEx(unsigned int code, const char *file, int line)
{
    t_error.code = code;
    t_error.line = line;
    copyCut(t_error.file, sizeof(t_error.file), file);
    t_error.text[0] = '\0';
}

unsigned int MOXICErrGet(void)
{
    return t_error.code;
}

const char *MOXICErrorGetFile(void)
{
    return t_error.file;
}

int MOXICErrorGetLine(void)
{
    return t_error.line;
}

const char *MOXICErrorGetText(void)
{
    return t_error.text;
}

} // extern "C"
