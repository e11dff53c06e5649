/*
 * Parses the credentials of a SIP Digest header, computes the MD5 values of Digest authentication,
 * and makes and checks the nonces that go with them. The parsed credentials are views into the
 * header text, so that text must outlive them. A response is built in steps: HA1 from number,
 * realm and password, HA2 from method and URI, then both hashed together with the nonce.
 * NonceMaker keeps no list of issued nonces: each carries its time, serial and random part under
 * an HMAC, which check() computes again with the key drawn at construction. Md5 and NonceMaker
 * reuse one libcrypto context from call to call and take no lock here, so calls on one object must
 * not overlap.
 */
#include "korvalin/voip/sip/Digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "TextScan.h"

#include <stdexcept>

namespace KORVALIN::VOIP::SIP {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The characters of a token (RFC 3261 §25.1), one test per character.
struct TokenChars {
    bool is[256] = {};
    // Being constexpr, the table is filled at compile time, and a test costs one array read.
    constexpr TokenChars() {
        for (int c = 'a'; c <= 'z'; ++c) {
            is[c] = true;
            is[c - 'a' + 'A'] = true;
        }
        for (int c = '0'; c <= '9'; ++c) {
            is[c] = true;
        }
        for (const char c : {'-', '.', '!', '%', '*', '_', '+', '`', '\'', '~'}) {
            is[static_cast<unsigned char>(c)] = true;
        }
    }
};
constexpr TokenChars TOKEN_CHARS;

// The cast matters where char is signed: byte 0xE9 would otherwise be a negative index.
bool isTokenChar(char c) { return TOKEN_CHARS.is[static_cast<unsigned char>(c)]; }

void skipBlanks(std::string_view text, size_t& at) {
    while (at < text.size() && TEXT::isBlank(text[at])) {
        ++at;
    }
}

// The token at `at`, which moves past it; empty when there is none.
std::string_view token(std::string_view text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && isTokenChar(text[at])) {
        ++at;
    }
    return text.substr(start, at - start);
}

// The place of each known parameter in DigestCredentials, or nullptr.
std::string_view* slotOf(DigestCredentials& credentials, std::string_view name) {
    // The names must stay in lower case, because slotOf lowers only the first character of the
    // incoming name before comparing it with the table's.
    struct Known {
        std::string_view name;
        std::string_view DigestCredentials::*member;
    };
    static constexpr Known KNOWN[] = {
        {"username", &DigestCredentials::username}, {"realm", &DigestCredentials::realm},
        {"nonce", &DigestCredentials::nonce},       {"uri", &DigestCredentials::uri},
        {"response", &DigestCredentials::response}, {"algorithm", &DigestCredentials::algorithm},
        {"cnonce", &DigestCredentials::cnonce},     {"qop", &DigestCredentials::qop},
        {"nc", &DigestCredentials::nc},
    };
    for (const Known& known : KNOWN) {
        // The size test comes first and also guards name[0]: an empty name has the size of no
        // entry. The first-letter test spares most full comparisons.
        if (name.size() == known.name.size() && TEXT::lowerAscii(name[0]) == known.name[0] &&
            TEXT::equalsNoCase(name, known.name)) {
            return &(credentials.*known.member);
        }
    }
    return nullptr;
}

// Appends two digits per byte, high half first, after what out already holds.
void appendHex(std::string& out, const unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0xF]);
    }
}

// The value of one lower-case hex digit, or -1.
int hexValue(char c) {
    // Upper-case digits give -1 too, so read() accepts just one spelling of a nonce.
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The nonce's fields: 4 bytes of time, 8 of serial number, 8 random, 16 of
// MAC.
constexpr size_t TIME_BYTES = 4;
constexpr size_t SERIAL_BYTES = 8;
constexpr size_t RANDOM_BYTES = 8;
constexpr size_t MAC_BYTES = 16;
// What the MAC is taken over, after the mark: time, serial, random.
constexpr size_t SIGNED_BYTES = TIME_BYTES + SERIAL_BYTES + RANDOM_BYTES;
constexpr size_t NONCE_BYTES = SIGNED_BYTES + MAC_BYTES;
// 4 + 8 + 8 + 16 is 36 bytes, hence 72 hex digits; a change to a field's size must be matched by
// NONCE_SIZE.
static_assert(NONCE_BYTES * 2 == NonceMaker::NONCE_SIZE);

// What the MAC of a nonce is taken over: a mark that keeps it apart from
// the tags' input, and the signed fields.
constexpr unsigned char NONCE_MARK = 'n';
// The two marks must differ: as the first byte of the HMAC input, they keep a tag from ever being
// computed over the same bytes as a nonce.
constexpr unsigned char TAG_MARK = 't';

}  // namespace

// Walks the text once with a single position and gives up at the first syntax error, so a caller
// gets complete credentials or nothing. The views returned point into value.
std::optional<DigestCredentials> parseDigestCredentials(std::string_view value) {
    size_t at = 0;
    skipBlanks(value, at);
    // The operands run left to right: token() has moved past the scheme before the next two tests
    // look for the blank that must follow it.
    if (!TEXT::equalsNoCase(token(value, at), "Digest") || at >= value.size() || !TEXT::isBlank(value[at])) {
        return std::nullopt;
    }
    DigestCredentials credentials;
    // Each round takes one parameter and its comma; the text shrinks with
    // every round, so the loop ends.
    while (true) {
        skipBlanks(value, at);
        const std::string_view name = token(value, at);
        // Also refuses a header with no parameters and one that ends in a comma, since a name must
        // follow each time.
        if (name.empty()) {
            return std::nullopt;
        }
        skipBlanks(value, at);
        if (at >= value.size() || value[at] != '=') {
            return std::nullopt;
        }
        ++at;
        skipBlanks(value, at);
        std::string_view parameter;
        if (at < value.size() && value[at] == '"') {
            // The closing quote; a backslash before it is an escape.
            size_t close = at + 1;
            // Stops at a backslash as well as at a quote; the test below then refuses the header,
            // so escapes are never decoded and a view can stand for the value as it was sent.
            while (close < value.size() && value[close] != '"' && value[close] != '\\') {
                ++close;
            }
            if (close == value.size() || value[close] != '"') {
                return std::nullopt;
            }
            parameter = value.substr(at + 1, close - at - 1);
            at = close + 1;
            // qdtext has no control characters but the tab.
            for (const char c : parameter) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // be refused as control characters.
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                    return std::nullopt;
                }
            }
        } else {
            parameter = token(value, at);
            if (parameter.empty()) {
                return std::nullopt;
            }
        }
        if (parameter.size() > MAX_DIGEST_VALUE) {
            return std::nullopt;
        }
        // An unknown parameter has passed the same syntax and length tests but is dropped, so it
        // may be repeated.
        if (std::string_view* slot = slotOf(credentials, name)) {
            // A second one would leave in doubt which was meant.
            if (slot->data() != nullptr) {
                return std::nullopt;
            }
            // An empty quoted value still counts as given.
            *slot = parameter.data() != nullptr ? parameter : std::string_view(value.data() + at, 0);
        }
        skipBlanks(value, at);
        if (at == value.size()) {
            break;
        }
        if (value[at] != ',') {
            return std::nullopt;
        }
        ++at;
    }
    // The realm may be empty but must be given, hence the test of data() and not of empty(). The
    // qop, nc, cnonce and algorithm are not required here.
    if (credentials.username.empty() || credentials.realm.data() == nullptr || credentials.nonce.empty() ||
        credentials.uri.empty() || credentials.response.empty()) {
        return std::nullopt;
    }
    return credentials;
}

Md5::Md5() : _md(EVP_MD_fetch(nullptr, "MD5", nullptr)), _context(EVP_MD_CTX_new()) {
    if (_md == nullptr || _context == nullptr) {
        // The destructor does not run when a constructor throws, so whichever of the two was
        // obtained is freed here; both functions accept null.
        EVP_MD_free(_md);
        EVP_MD_CTX_free(_context);
        throw std::runtime_error("libcrypto offers no MD5");
    }
}

Md5::~Md5() {
    EVP_MD_CTX_free(_context);
    EVP_MD_free(_md);
}

// Hashes the parts joined by colons: {"a", "b", "c"} gives the MD5 of "a:b:c". An empty part still
// keeps its colon.
DigestHex Md5::of(std::initializer_list<std::string_view> parts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Starting afresh on each call also drops whatever a failed earlier call left in the context.
    // After the first failure, the ok chain skips the remaining steps.
    bool ok = EVP_DigestInit_ex(_context, _md, nullptr) == 1;
    bool first = true;
    for (const std::string_view part : parts) {
        if (!first) {
            ok = ok && EVP_DigestUpdate(_context, ":", 1) == 1;
        }
        first = false;
        ok = ok && EVP_DigestUpdate(_context, part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(_context, digest, &size) == 1 && size == 16;
    if (!ok) {
        throw std::runtime_error("MD5 failed");
    }
    DigestHex hex{};
    for (unsigned int i = 0; i < 16; ++i) {
        hex[2 * i] = HEX[digest[i] >> 4];
        hex[2 * i + 1] = HEX[digest[i] & 0xF];
    }
    return hex;
}

std::string digestHa1(std::string_view number, std::string_view realm, std::string_view password) {
    Md5 md5;
    const DigestHex ha1 = md5.of({number, realm, password});
    return std::string(ha1.data(), ha1.size());
}

DigestHex digestHa2(Md5& md5, std::string_view method, std::string_view uri) { return md5.of({method, uri}); }

DigestHex digestResponse(Md5& md5, std::string_view ha1, const DigestCredentials& credentials,
                         std::string_view method) {
    // ha2 must stay a named local: the view passed on points into it.
    const DigestHex ha2 = digestHa2(md5, method, credentials.uri);
    return digestResponseWith(md5, ha1, credentials, std::string_view(ha2.data(), ha2.size()));
}

DigestHex digestResponseWith(Md5& md5, std::string_view ha1, const DigestCredentials& credentials,
                             std::string_view ha2Text) {
    // Without a qop the hash takes three parts, with one it takes six. The qop, nc and cnonce go
    // in as the client sent them, because the client hashed that same text.
    if (credentials.qop.empty()) {
        return md5.of({ha1, credentials.nonce, ha2Text});
    }
    return md5.of({ha1, credentials.nonce, credentials.nc, credentials.cnonce, credentials.qop, ha2Text});
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Unequal sizes end the test before any byte is read, so neither view is read past its end.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp does not promise.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key is random and exists only in this object's context, so nonces made by another
// NonceMaker, or before a restart, fail check().
NonceMaker::NonceMaker() {
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    _mac = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once.
    EVP_MAC_free(hmac);
    unsigned char key[32];
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const bool ok = _mac != nullptr && RAND_bytes(key, sizeof(key)) == 1 &&
                    EVP_MAC_init(_mac, key, sizeof(key), params) == 1;
    // Wiped before the test of ok, so that the failing path clears the key from the stack too.
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok) {
        EVP_MAC_CTX_free(_mac);
        throw std::runtime_error("libcrypto cannot make the nonces' secret");
    }
}

NonceMaker::~NonceMaker() { EVP_MAC_CTX_free(_mac); }

std::array<unsigned char, 16> NonceMaker::mac(const unsigned char* data, size_t size) {
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // A new message under the key given at the start.
    if (EVP_MAC_init(_mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(_mac, data, size) != 1 ||
        EVP_MAC_final(_mac, full, &length, sizeof(full)) != 1 || length < MAC_BYTES) {
        throw std::runtime_error("HMAC failed");
    }
    std::array<unsigned char, 16> out{};
    // HMAC-SHA256 gives 32 bytes, of which the first 16 are kept. Making and checking both go
    // through here, so they cut at the same length.
    std::copy(full, full + MAC_BYTES, out.begin());
    return out;
}

// Serves small requests from a block of random bytes to save calls to libcrypto. size must not
// exceed the pool's size, as a refill yields no more than that.
void NonceMaker::drawRandom(unsigned char* out, size_t size) {
    // When too few bytes are left, the whole pool is drawn anew and the remainder is discarded. A
    // failed draw throws before _poolUsed is reset, so those bytes are not handed out.
    if (_poolUsed + size > _pool.size()) {
        if (RAND_bytes(_pool.data(), static_cast<int>(_pool.size())) != 1) {
            throw std::runtime_error("libcrypto has no random bytes");
        }
        _poolUsed = 0;
    }
    std::copy(_pool.begin() + static_cast<std::ptrdiff_t>(_poolUsed),
              _pool.begin() + static_cast<std::ptrdiff_t>(_poolUsed + size), out);
    // A random part is never given twice.
    OPENSSL_cleanse(_pool.data() + _poolUsed, size);
    _poolUsed += size;
}

std::string NonceMaker::make(uint32_t now) {
    std::string nonce;
    appendNew(nonce, now);
    return nonce;
}

void NonceMaker::appendNew(std::string& out, uint32_t now) {
    unsigned char data[1 + SIGNED_BYTES];
    data[0] = NONCE_MARK;
    for (size_t i = 0; i < TIME_BYTES; ++i) {
        // Most significant byte first: 0x01020304 is stored as 01 02 03 04. read() and check()
        // rely on this order.
        data[1 + i] = static_cast<unsigned char>(now >> (8 * (TIME_BYTES - 1 - i)));
    }
    // Nonces made within the same second still differ by their serial.
    const uint64_t serial = ++_serial;
    for (size_t i = 0; i < SERIAL_BYTES; ++i) {
        data[1 + TIME_BYTES + i] = static_cast<unsigned char>(serial >> (8 * (SERIAL_BYTES - 1 - i)));
    }
    drawRandom(data + 1 + TIME_BYTES + SERIAL_BYTES, RANDOM_BYTES);
    const auto code = mac(data, sizeof(data));
    char text[NONCE_SIZE];
    char* at = text;
    // Starts at 1 because the mark is input to the MAC but not part of the nonce's text.
    for (size_t i = 1; i < sizeof(data); ++i) {
        *at++ = HEX[data[i] >> 4];
        *at++ = HEX[data[i] & 0xF];
    }
    for (const unsigned char byte : code) {
        *at++ = HEX[byte >> 4];
        *at++ = HEX[byte & 0xF];
    }
    out.append(text, sizeof(text));
}

// Only decodes; the fields prove nothing until check() has compared the MAC.
std::optional<NonceMaker::Parts> NonceMaker::read(std::string_view nonce) {
    if (nonce.size() != NONCE_SIZE) {
        return std::nullopt;
    }
    unsigned char bytes[NONCE_BYTES];
    for (size_t i = 0; i < NONCE_BYTES; ++i) {
        const int high = hexValue(nonce[2 * i]);
        const int low = hexValue(nonce[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    Parts parts;
    size_t at = 0;
    for (size_t i = 0; i < TIME_BYTES; ++i) {
        parts.issued = parts.issued << 8 | bytes[at++];
    }
    for (size_t i = 0; i < SERIAL_BYTES; ++i) {
        parts.serial = parts.serial << 8 | bytes[at++];
    }
    for (size_t i = 0; i < RANDOM_BYTES; ++i) {
        parts.random = parts.random << 8 | bytes[at++];
    }
    std::copy(bytes + SIGNED_BYTES, bytes + NONCE_BYTES, parts.mac.begin());
    return parts;
}

// An issue time ahead of now is refused first, which also keeps the subtraction from wrapping
// round. With issued at 1000, an age of LIFETIME - 1 is still Good and one of exactly LIFETIME is
// Stale.
NonceMaker::Verdict NonceMaker::age(const Parts& parts, uint32_t now) {
    if (parts.issued > now) {
        return Verdict::Forged;
    }
    return now - parts.issued < LIFETIME ? Verdict::Good : Verdict::Stale;
}

NonceMaker::Checked NonceMaker::check(std::string_view nonce, uint32_t now) {
    const auto parts = read(nonce);
    if (!parts) {
        return Checked{};
    }
    unsigned char data[1 + SIGNED_BYTES];
    // Mark, field order and byte order must match appendNew() exactly, or no nonce would pass.
    data[0] = NONCE_MARK;
    size_t at = 1;
    for (size_t i = 0; i < TIME_BYTES; ++i) {
        data[at++] = static_cast<unsigned char>(parts->issued >> (8 * (TIME_BYTES - 1 - i)));
    }
    for (size_t i = 0; i < SERIAL_BYTES; ++i) {
        data[at++] = static_cast<unsigned char>(parts->serial >> (8 * (SERIAL_BYTES - 1 - i)));
    }
    for (size_t i = 0; i < RANDOM_BYTES; ++i) {
        data[at++] = static_cast<unsigned char>(parts->random >> (8 * (RANDOM_BYTES - 1 - i)));
    }
    const auto code = mac(data, sizeof(data));
    // The age is judged only after the MAC matches, so an altered time cannot turn a stale nonce
    // into a good one.
    if (CRYPTO_memcmp(code.data(), parts->mac.data(), MAC_BYTES) != 0) {
        return Checked{};
    }
    return Checked{age(*parts, now), *parts};
}

std::string NonceMaker::tagOf(std::string_view text) {
    std::string data(1, static_cast<char>(TAG_MARK));
    data.append(text);
    const auto code = mac(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string tag;
    // Five bytes give ten digits and the last is dropped, leaving a tag of nine hex digits, or 36
    // bits. Equal texts give equal tags for as long as this object lives.
    appendHex(tag, code.data(), 5);
    tag.pop_back();
    return tag;
}

}  // namespace KORVALIN::VOIP::SIP
