#include "request_framing.h"

#include <string.h>
#include <strings.h>

#include <string_view>

namespace zelk::service {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

RequestFrame refused(int status, std::string why)
{
    RequestFrame frame;
    frame.state = RequestFrame::State::Refused;
    frame.status = status;
    frame.why = std::move(why);
    return frame;
}

RequestFrame incomplete(bool expectsContinue = false)
{
    RequestFrame frame;
    frame.expectsContinue = expectsContinue;
    return frame;
}

RequestFrame ending(RequestFrame::State state, size_t bytes)
{
    RequestFrame frame;
    frame.state = state;
    frame.bytes = bytes;
    return frame;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool sameWord(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

/* What the head says of the body. */
struct BodyHeaders {
    int lengths = 0;
    bool lengthIsNumber = true;
    unsigned long long length = 0;   /* saturates: a length past any limit stays past it */
    bool chunked = false;
    bool otherCoding = false;
    bool expectsContinue = false;
};

void readLength(std::string_view value, BodyHeaders &body)
{
    ++body.lengths;
    if (value.empty())
        body.lengthIsNumber = false;
    for (char c : value) {
        if (c < '0' || c > '9') {
            body.lengthIsNumber = false;
            return;
        }
        if (body.length < (1ULL << 40))
            body.length = body.length * 10 + static_cast<unsigned>(c - '0');
    }
}

/* The header lines between the request line and the blank line. */
BodyHeaders readBodyHeaders(std::string_view head)
{
    BodyHeaders body;
    size_t at = head.find(kLineEnd);
    while (at != std::string_view::npos && at + kLineEnd.size() < head.size()) {
        const size_t start = at + kLineEnd.size();
        at = head.find(kLineEnd, start);
        std::string_view line = head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (sameWord(name, "Content-Length"))
            readLength(value, body);
        else if (sameWord(name, "Transfer-Encoding"))
            (sameWord(value, "chunked") && !body.chunked ? body.chunked : body.otherCoding) = true;
        else if (sameWord(name, "Expect"))
            body.expectsContinue = sameWord(value, "100-continue");
    }
    return body;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string tooLarge(size_t maxRequestBytes)
{
    return "the request is larger than " + std::to_string(maxRequestBytes) + " bytes";
}

/* A chunked body from `at`: its chunks, the last one (size 0) and the
 * trailer lines up to a blank line. */
RequestFrame frameChunks(std::string_view data, size_t at, size_t maxBodyBytes, size_t maxRequestBytes)
{
    size_t bodyBytes = 0;
    for (;;) {
        const size_t lineEnd = data.find(kLineEnd, at);
        if (lineEnd == std::string_view::npos)
            return data.size() >= maxRequestBytes ? refused(413, tooLarge(maxRequestBytes)) : incomplete();
        size_t size = 0;
        size_t digits = 0;
        for (; at + digits < lineEnd && hexDigit(data[at + digits]) >= 0; ++digits) {
            if (size > maxRequestBytes)
                return refused(413, tooLarge(maxRequestBytes));
            size = size * 16 + static_cast<size_t>(hexDigit(data[at + digits]));
        }
        const char after = at + digits < lineEnd ? data[at + digits] : ';';
        if (digits == 0 || (after != ';' && after != ' ' && after != '\t'))
            return refused(400, "a chunk of the body does not begin with its size");
        at = lineEnd + kLineEnd.size();
        if (size == 0)
            break;
        bodyBytes += size;
        if (bodyBytes > maxBodyBytes)
            return refused(413, "the request body is larger than " + std::to_string(maxBodyBytes) + " bytes");
        if (at + size + kLineEnd.size() > maxRequestBytes)
            return refused(413, tooLarge(maxRequestBytes));
        if (data.size() < at + size + kLineEnd.size())
            return incomplete();
        if (data.substr(at + size, kLineEnd.size()) != kLineEnd)
            return refused(400, "a chunk of the body is longer than its size");
        at += size + kLineEnd.size();
    }
    for (;;) {   // the trailer lines, up to a blank one
        const size_t lineEnd = data.find(kLineEnd, at);
        if (lineEnd == std::string_view::npos || lineEnd + kLineEnd.size() > maxRequestBytes)
            return lineEnd == std::string_view::npos && data.size() < maxRequestBytes
                       ? incomplete()
                       : refused(413, tooLarge(maxRequestBytes));
        if (lineEnd == at)
            return ending(RequestFrame::State::Complete, at + kLineEnd.size());
        at = lineEnd + kLineEnd.size();
    }
}

} // namespace

RequestFrame frameRequest(const char *bytes, size_t size, size_t maxBodyBytes, size_t maxRequestBytes)
{
    const std::string_view data(bytes, size);
    const size_t blank = data.find(kHeadEnd);
    if (blank == std::string_view::npos || blank + kHeadEnd.size() > maxRequestBytes)
        return blank == std::string_view::npos && size < maxRequestBytes
                   ? incomplete()
                   : refused(431, "the request head is larger than " + std::to_string(maxRequestBytes) + " bytes");
    const size_t headBytes = blank + kHeadEnd.size();
    const BodyHeaders body = readBodyHeaders(data.substr(0, blank + kLineEnd.size()));
    if (body.otherCoding)
        return refused(400, "the request's transfer coding is not chunked alone");
    if (body.lengths > 1)
        return refused(400, "the request carries more than one Content-Length");
    if (body.lengths == 1 && body.chunked)
        return refused(400, "the request carries both a Content-Length and chunks");
    if (!body.lengthIsNumber)
        return refused(400, "the request's Content-Length is not a number");
    if (body.chunked) {
        RequestFrame frame = frameChunks(data, headBytes, maxBodyBytes, maxRequestBytes);
        frame.expectsContinue = frame.state == RequestFrame::State::Incomplete && body.expectsContinue;
        return frame;
    }
    if (body.length > maxBodyBytes)
        return ending(RequestFrame::State::BodyTooLarge, headBytes);
    const size_t total = headBytes + static_cast<size_t>(body.length);
    if (total > maxRequestBytes)
        return refused(413, tooLarge(maxRequestBytes));
    if (size < total)
        return incomplete(body.expectsContinue);
    return ending(RequestFrame::State::Complete, total);
}

} // namespace zelk::service
