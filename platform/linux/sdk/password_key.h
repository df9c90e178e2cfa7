/*
 * password_key.h - the key that enciphers the passwords of remote mounts.
 *
 * 32 random bytes in "/usr/zelk/etc/mount.key" (mode 0600). The first use
 * creates it: the key is written to a temporary file in the same folder,
 * synced, and linked into place without replacing anything, so that processes
 * that need the key at the same first moment all end with the one that was
 * linked first. The key is never logged and is wiped from memory after use.
 */
#ifndef ZELK_PLATFORM_SDK_PASSWORD_KEY_H
#define ZELK_PLATFORM_SDK_PASSWORD_KEY_H

#include <sodium.h>

namespace zelk::detail {

class PasswordKey {
public:
    static constexpr size_t kSize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

    PasswordKey() = default;
    ~PasswordKey() { sodium_memzero(bytes_, sizeof(bytes_)); }
    PasswordKey(const PasswordKey &) = delete;
    PasswordKey &operator=(const PasswordKey &) = delete;

    /* Reads the key, creating it first when createWhenMissing and there is none.
     * false with the error state set. */
    bool load(bool createWhenMissing);

    const unsigned char *bytes() const { return bytes_; }

private:
    unsigned char bytes_[kSize] = {};
};

} // namespace zelk::detail

#endif /* ZELK_PLATFORM_SDK_PASSWORD_KEY_H */
