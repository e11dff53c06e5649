#pragma once

// SIP digest authentication (RFC 3261 §22 with RFC 2617): the parameters of
// an Authorization or Proxy-Authorization line, the MD5 digests of a
// password and of an answer to a challenge, and the server's nonces. The
// hashes, the HMAC and the random numbers come from OpenSSL's libcrypto.
//
// A nonce is "<issued><serial><random><mac>" in lower-case hex: the second
// it was made (32 bits, on the server's own clock), its serial number (64
// bits, one more for each nonce), 64 random bits, and the first 128 bits of
// an HMAC-SHA256 of the three under a secret drawn when the maker is made.
// The server thus knows its own nonces without keeping them, no one without
// the secret can make one, and the serial numbers tell which of two nonces
// is the older.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace KORVALIN::VOIP::SIP {

// The parameters of "Digest username="100", realm=..." as they stand in the
// text (views into it, quotes removed). An absent parameter is empty.
struct DigestCredentials {
    std::string_view username;
    std::string_view realm;
    std::string_view nonce;
    std::string_view uri;
    std::string_view response;
    std::string_view algorithm;
    std::string_view cnonce;
    std::string_view qop;
    std::string_view nc;
};

// The credentials of a header value (the text after "Authorization:").
// Nothing when the scheme is not Digest, when the text does not follow the
// grammar (auth-param *("," auth-param), a value a token or a quoted string),
// when a parameter comes twice or a value is longer than
// MAX_DIGEST_VALUE, when a quoted value holds a control character or a
// backslash escape (no phone
// writes one in these parameters; the value would no longer be the text
// that was hashed), or when username, realm, nonce, uri or response is
// missing. Parameters of other names are skipped.
std::optional<DigestCredentials> parseDigestCredentials(std::string_view value);
inline constexpr size_t MAX_DIGEST_VALUE = 512;

// MD5 in the hex form of RFC 2617: 32 lower-case digits.
using DigestHex = std::array<char, 32>;

// An MD5 hasher whose context is made once and reused for each digest.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    // The MD5 of the parts joined by ":".
    DigestHex of(std::initializer_list<std::string_view> parts);

private:
    evp_md_st* _md = nullptr;
    evp_md_ctx_st* _context = nullptr;
};

// HA1 of RFC 2617: MD5 of "number:realm:password", in hex.
std::string digestHa1(std::string_view number, std::string_view realm, std::string_view password);

// The response an answer to a challenge must carry, given the HA1 of the
// number and the request's method (RFC 2617 §3.2.2.1): with qop "auth",
// MD5(HA1:nonce:nc:cnonce:qop:HA2); without a qop, MD5(HA1:nonce:HA2);
// HA2 = MD5(method:uri).
DigestHex digestResponse(Md5& md5, std::string_view ha1, const DigestCredentials& credentials,
                         std::string_view method);
// The same in two steps, for a caller that keeps HA2 of a method and URI it
// sees again and again.
DigestHex digestHa2(Md5& md5, std::string_view method, std::string_view uri);
DigestHex digestResponseWith(Md5& md5, std::string_view ha1, const DigestCredentials& credentials,
                             std::string_view ha2);

// Compares two texts in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

class NonceMaker {
public:
    // How long a nonce is good for, in seconds.
    static constexpr uint32_t LIFETIME = 300;
    static constexpr size_t NONCE_SIZE = 72;

    // Draws the secret; throws std::runtime_error when libcrypto cannot.
    NonceMaker();
    ~NonceMaker();
    NonceMaker(const NonceMaker&) = delete;
    NonceMaker& operator=(const NonceMaker&) = delete;

    // A new nonce, made at second `now` of the server's clock.
    std::string make(uint32_t now);
    // The same, appended to out.
    void appendNew(std::string& out, uint32_t now);

    enum class Verdict { Good, Stale, Forged };
    // The fields of a nonce's text.
    struct Parts {
        uint32_t issued = 0;
        uint64_t serial = 0;
        uint64_t random = 0;
        std::array<unsigned char, 16> mac{};
    };
    struct Checked {
        Verdict verdict = Verdict::Forged;
        // The nonce's fields; serial names it in the table of nonce counts.
        Parts parts;
    };
    // Reads the fields of a nonce of our form (NONCE_SIZE lower-case hex
    // digits), whether it is ours or not.
    static std::optional<Parts> read(std::string_view nonce);
    // Whether nonce is one of ours (not forged), and whether its life has
    // passed at second `now`. A nonce from the future is forged.
    Checked check(std::string_view nonce, uint32_t now);
    // The same for a nonce that was found ours before, whose fields are
    // known: when parts has exactly them, the MAC need not be made again.
    static Verdict age(const Parts& parts, uint32_t now);

    // Nine hex digits drawn from the secret and text: the same text gives
    // the same tag for the life of this maker, and no one else can tell
    // which tag a text gives.
    std::string tagOf(std::string_view text);

private:
    // The first 16 bytes of the HMAC of data.
    std::array<unsigned char, 16> mac(const unsigned char* data, size_t size);

    // Fills the nonce's random part from a pool that one call of the
    // generator fills for many nonces.
    void drawRandom(unsigned char* out, size_t size);

    evp_mac_ctx_st* _mac = nullptr;
    uint64_t _serial = 0;
    std::array<unsigned char, 512> _pool{};
    size_t _poolUsed = 512;
};

}  // namespace KORVALIN::VOIP::SIP
