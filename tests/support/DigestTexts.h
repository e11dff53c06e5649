#pragma once

// Answers to the server's digest challenges as a phone writes them (RFC 2617,
// MD5), computed here from the formula with libcrypto's MD5 directly, apart
// from the server's own code, and a reader of the challenges.

#include <string>

namespace korvalin_test {

// The realm a new registry file gets.
inline const std::string TEST_REALM = "KorvalinVoIP";

struct DigestAnswer {
    std::string username;
    std::string password;
    std::string method;
    std::string uri;
    std::string nonce;
    std::string realm = TEST_REALM;
    // The nonce count; empty for the form without qop (no qop, nc or cnonce).
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";
};

// MD5 of text, as 32 lower-case hex digits.
std::string md5Hex(const std::string& text);

// The value of an Authorization or Proxy-Authorization line that answers with
// these parameters: "Digest username="...", realm=..., response="..."".
std::string digestValue(const DigestAnswer& answer);

// The nonce parameter of the first WWW-Authenticate or Proxy-Authenticate
// line of text; "" when there is none.
std::string challengeNonce(const std::string& text);

}  // namespace korvalin_test
