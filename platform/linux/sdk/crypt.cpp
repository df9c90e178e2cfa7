/*
 * Password encipherment: XChaCha20-Poly1305 under the appliance's key, a
 * random nonce per text, printed in base 85 as nonce, cipher text and tag.
 * 767 characters give 807 bytes and so 1009 characters, within the 1024 that
 * a stored "password" may have.
 */
#include <string.h>

#include <string>
#include <vector>

#include "common/platform_error.h"
#include "sdk/base85.h"
#include "sdk/password_key.h"
#include "zelksdk.h"

namespace zelk::detail {
namespace {

static constexpr const char kErrFile[] = "crypt";

constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

/* Bound into every text, so that a text made for another purpose under the same
 * key does not decrypt as a password. */
constexpr unsigned char kContext[] = "zelk mount password 1";

/* Bytes that are wiped when they go out of scope. */
class SecretBytes {
public:
    explicit SecretBytes(size_t size) : bytes_(size) {}
    ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    unsigned char *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

// Whether length characters and a terminator fit. A size of 0 or less is ruled out before the
// cast, which would turn a negative one into a huge number.
bool fits(size_t length, int size)
{
    return size > 0 && length < static_cast<size_t>(size);
}

// Returns out, or null with the error state set. out is written last, so a failure leaves it
// untouched.
char *encrypt(const char *plain, char *out, int size)
{
    if (plain == nullptr || out == nullptr || size < 1) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const size_t plainLength = strlen(plain);
    // For "abc" this is 24 + 3 + 16 = 43 bytes, which print as 54 characters, so size must be at
    // least 55.
    const size_t sealedLength = kNonceSize + plainLength + kTagSize;
    if (!fits(base85Length(sealedLength), size)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return nullptr;
    }
    // Loaded after the size check, so that a call bound to fail creates no key file, and before
    // the nonce is drawn, because load also initialises libsodium.
    PasswordKey key;
    if (!key.load(/*createWhenMissing=*/true))
        return nullptr;

    std::vector<unsigned char> sealed(sealedLength);
    unsigned char *nonce = sealed.data();
    // A nonce must not repeat under one key; 24 random bytes make that practically impossible
    // without a stored counter.
    randombytes_buf(nonce, kNonceSize);
    unsigned long long cipherLength = 0;
    // Writes the cipher text and then the tag behind the nonce. The context leaves out its
    // terminator, and decrypt must pass exactly the same bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &cipherLength,
                                               reinterpret_cast<const unsigned char *>(plain), plainLength,
                                               kContext, sizeof(kContext) - 1, nullptr, nonce, key.bytes());
    const std::string text = base85Encode(sealed.data(), sealed.size());
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

char *decrypt(const char *text, char *out, int size)
{
    if (text == nullptr || out == nullptr || size < 1) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::vector<unsigned char> sealed;
    // The shortest valid text holds a nonce and a tag around an empty password; the check also
    // keeps the subtraction below from wrapping.
    if (!base85Decode(text, sealed) || sealed.size() < kNonceSize + kTagSize) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BAD_FORMAT);
        return nullptr;
    }
    const size_t plainLength = sealed.size() - kNonceSize - kTagSize;
    if (!fits(plainLength, size)) {
        ZELK_PLATFORM_ERR(MOXI_ERR_BUFFER_SMALL);
        return nullptr;
    }
    // A missing key is an error here: a newly made one could not open a text that already exists.
    PasswordKey key;
    if (!key.load(/*createWhenMissing=*/false))
        return nullptr;

    // The spare byte keeps the buffer from being empty when the password is.
    SecretBytes plain(plainLength + 1);
    unsigned long long opened = 0;
    // Fails for a wrong key, a changed text or another context. The search for a zero byte runs
    // only after the tag has matched; such a byte would end the C string early and pass off part
    // of the password as the whole.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, sealed.data() + kNonceSize,
                                                   sealed.size() - kNonceSize, kContext, sizeof(kContext) - 1,
                                                   sealed.data(), key.bytes()) != 0 ||
        memchr(plain.data(), '\0', plainLength) != nullptr) {
        ZELK_PLATFORM_ERR(MOXI_ERR_CRYPT);
        return nullptr;
    }
    memcpy(out, plain.data(), plainLength);
    out[plainLength] = '\0';
    return out;
}

} // namespace
} // namespace zelk::detail

extern "C" {

char *MOXICCryptSzEncrypt(const char *plain, char *out, int size)
{
    return zelk::detail::guardedCall<char *>("crypt", nullptr, [&] { return zelk::detail::encrypt(plain, out, size); });
}

char *MOXICCryptSzDecrypt(const char *text, char *out, int size)
{
    return zelk::detail::guardedCall<char *>("crypt", nullptr, [&] { return zelk::detail::decrypt(text, out, size); });
}

} // extern "C"
