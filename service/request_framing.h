/*
 * request_framing.h - where one HTTP/1.1 request ends in the bytes read so
 * far, told from its head alone.
 *
 * The service reads each request whole before a worker parses and answers
 * it, so it must know a request's length before anything else of it: the
 * head ends at its blank line, the body is Content-Length bytes or a run of
 * chunks, and no body at all without either. A head whose length could be
 * read two ways (two lengths, a length and chunks, a coding other than
 * chunked) is refused rather than guessed at, as is a request past its
 * byte budget.
 */
#ifndef ZELK_SERVICE_REQUEST_FRAMING_H
#define ZELK_SERVICE_REQUEST_FRAMING_H

#include <stddef.h>

#include <string>

namespace zelk::service {

struct RequestFrame {
    enum class State {
        Incomplete,    /* more bytes are needed */
        Complete,      /* the request is the first `bytes` bytes */
        BodyTooLarge,  /* its Content-Length is over the body limit: the head is the first `bytes` bytes */
        Refused,       /* answered with `status` and `why`, and the connection ends */
    };
    State state = State::Incomplete;
    size_t bytes = 0;
    /* Incomplete: the head is whole, asks "Expect: 100-continue" and a body is to come. */
    bool expectsContinue = false;
    int status = 0;
    std::string why;
};

/* The frame of the request at the start of data[0, size): a body may hold
 * at most maxBodyBytes, the request at most maxRequestBytes all told. */
RequestFrame frameRequest(const char *data, size_t size, size_t maxBodyBytes, size_t maxRequestBytes);

} // namespace zelk::service

#endif /* ZELK_SERVICE_REQUEST_FRAMING_H */
