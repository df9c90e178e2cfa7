/*
 * text_buffer.h - the size of the library's fixed text buffers.
 *
 * Paths, hosts, remote targets, option strings and device names that the
 * library writes into a buffer of its own hold up to 4095 characters and their
 * terminator, as a path may on Linux.
 */
#ifndef ZELK_SRC_TEXT_BUFFER_H
#define ZELK_SRC_TEXT_BUFFER_H

namespace zelk::detail {

constexpr int kTextBufferSize = 4096;

} // namespace zelk::detail

#endif /* ZELK_SRC_TEXT_BUFFER_H */
