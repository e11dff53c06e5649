/*
 * Builds the digest answer to a server's challenge and reads the nonce out of such a challenge. A
 * test takes the nonce with challengeNonce, puts it into a DigestAnswer and gets the header value
 * from digestValue, which hashes through md5Hex.
 */
#include "DigestTexts.h"

#include "SipTexts.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvalin_test {

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    static const char* const HEX = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of each byte comes first, so 0x4F gives "4f".
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

std::string digestValue(const DigestAnswer& a) {
    const std::string ha1 = md5Hex(a.username + ":" + a.realm + ":" + a.password);
    const std::string ha2 = md5Hex(a.method + ":" + a.uri);
    // This one flag picks both the hash formula and the trailing parameters, which have to agree
    // for the response to be verifiable.
    const bool qop = !a.nc.empty();
    const std::string response =
        qop ? md5Hex(ha1 + ":" + a.nonce + ":" + a.nc + ":" + a.cnonce + ":auth:" + ha2)
            : md5Hex(ha1 + ":" + a.nonce + ":" + ha2);
    std::string value = "Digest username=\"" + a.username + "\", realm=\"" + a.realm + "\", nonce=\"" + a.nonce +
                        "\", uri=\"" + a.uri + "\", response=\"" + response + "\", algorithm=MD5";
    if (qop) {
        value += ", qop=auth, nc=" + a.nc + ", cnonce=\"" + a.cnonce + "\"";
    }
    return value;
}

std::string challengeNonce(const std::string& text) {
    std::string line = lineStarting(text, "WWW-Authenticate:");
    if (line.empty()) {
        line = lineStarting(text, "Proxy-Authenticate:");
    }
    const std::string key = "nonce=\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = line.find('"', at + key.size());
    // In nonce="ab" at position 0 the closing quote is at 9, so the length is 9 - 0 - 7 = 2.
    return end == std::string::npos ? "" : line.substr(at + key.size(), end - at - key.size());
}

}  // namespace korvalin_test
