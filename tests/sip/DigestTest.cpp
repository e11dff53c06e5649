// The digest layer on its own: the parameter parser against well-formed and
// hostile credentials, the answer of RFC 2617's own example, and the nonces
// (recognised, forged, stale, from the future) and tags.

#include "korvalin/voip/sip/Digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace KORVALIN::VOIP::SIP;

// Each row gives the parser one header text and the complete result expected from it. A parameter
// the text leaves out is expected back as an empty string, not as a failure, so a row without
// algorithm, cnonce, qop and nc ends in four empty strings.
TEST(DigestTest, ParsesWellFormedCredentials) {
    struct Case {
        const char* name;
        std::string text;
        // Filled by position: username, realm, nonce, uri, response, algorithm, cnonce, qop, nc.
        // The values are all texts, so two of them swapped in a row would still compile.
        DigestCredentials expected;
    };
    const std::vector<Case> cases = {
        {"quoted and bare values, qop", 
         "Digest username=\"100\", realm=\"KorvalinVoIP\", nonce=\"abc\", uri=\"sip:127.0.0.1\", "
         "response=\"0123\", algorithm=MD5, cnonce=\"xyz\", qop=auth, nc=00000001",
         {"100", "KorvalinVoIP", "abc", "sip:127.0.0.1", "0123", "MD5", "xyz", "auth", "00000001"}},
        {"names in any case, blanks around = and ,, unknown parameters skipped",
         "  digest USERNAME = \"100\" ,Realm=\"r\",opaque=\"o\",  nonce=n,uri=\"u\",response=\"x\"",
         {"100", "r", "n", "u", "x", "", "", "", ""}},
        {"a comma and a blank inside quotes", "Digest username=\"1\", realm=\"a, b\", nonce=\"n\", uri=\"sip:x;a=b, c\", response=\"r\"",
         {"1", "a, b", "n", "sip:x;a=b, c", "r", "", "", "", ""}},
        {"an empty realm", "Digest username=\"1\", realm=\"\", nonce=\"n\", uri=\"u\", response=\"r\"",
         {"1", "", "n", "u", "r", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        const auto parsed = parseDigestCredentials(c.text);
        // Ends the test at the first refused row, because the lines below dereference the
        // optional. The field checks use EXPECT, so one run shows every field of a row that
        // differs.
        ASSERT_TRUE(parsed.has_value()) << c.name;
        const DigestCredentials& e = c.expected;
        EXPECT_EQ(e.username, parsed->username) << c.name;
        EXPECT_EQ(e.realm, parsed->realm) << c.name;
        EXPECT_EQ(e.nonce, parsed->nonce) << c.name;
        EXPECT_EQ(e.uri, parsed->uri) << c.name;
        EXPECT_EQ(e.response, parsed->response) << c.name;
        EXPECT_EQ(e.algorithm, parsed->algorithm) << c.name;
        EXPECT_EQ(e.cnonce, parsed->cnonce) << c.name;
        EXPECT_EQ(e.qop, parsed->qop) << c.name;
        EXPECT_EQ(e.nc, parsed->nc) << c.name;
    }
}

TEST(DigestTest, RefusesMalformedAndHostileCredentials) {
    // The four other parameters that a username needs beside it. The check after the loop shows
    // that this text is accepted as it stands, so a refused row that uses it fails for its own
    // defect.
    const std::string rest = "realm=\"r\", nonce=\"n\", uri=\"u\", response=\"x\"";
    // In the row with the unclosed quote, the value runs on to realm's opening quote and becomes
    // "1, realm=", after which an r stands where a comma is due. The last row passes the length 22
    // because the literal holds a NUL: without the length the string would end after the 1, and
    // the row would test an unclosed quote instead.
    const std::vector<std::string> cases = {
        "",
        "Digest",
        "Digest ",
        "Basic dXNlcjpwYXNz",
        "Digestusername=\"1\", " + rest,
        "Digest username=\"1\" " + rest,                      // no comma
        "Digest username=\"1\", " + rest + ",",               // a comma and nothing
        "Digest username=\"1\",, " + rest,                    // an empty parameter
        "Digest username, " + rest,                           // no value
        "Digest username=, " + rest,
        "Digest username=\"1, " + rest,                       // the quote never closes... until realm's
        "Digest username=\"1\\\"2\", " + rest,                // an escape
        "Digest username=\"1\", username=\"2\", " + rest,     // twice
        "Digest username=\"1\", " + rest + ", nonce=\"m\"",   // twice, last
        "Digest realm=\"r\", nonce=\"n\", uri=\"u\", response=\"x\"",  // no username
        "Digest username=\"\", " + rest,                      // an empty username
        "Digest username=\"1\", nonce=\"n\", uri=\"u\", response=\"x\"",  // no realm
        "Digest username=\"1\", realm=\"r\", nonce=\"n\", uri=\"u\"",     // no response
        "Digest username=\"" + std::string(MAX_DIGEST_VALUE + 1, '1') + "\", " + rest,
        "Digest username=\"1\", " + rest + ", \x01=2",
        "Digest username=\"1\"\r\n, " + rest,
        std::string("Digest username=\"1\0\", ", 22) + rest,
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parseDigestCredentials(text).has_value()) << text;
    }
    // The longest value that is still taken.
    EXPECT_TRUE(parseDigestCredentials("Digest username=\"" + std::string(MAX_DIGEST_VALUE, '1') + "\", " + rest));
}

// RFC 2617 §3.5, with the method and the password of its example; and the
// same without qop (the RFC 2069 form).
TEST(DigestTest, AnswersOfTheRfcExample) {
    const std::string ha1 = digestHa1("Mufasa", "testrealm@host.com", "Circle Of Life");
    EXPECT_EQ("939e7578ed9e3c518a452acee763bce9", ha1);
    // The response field stays empty since the answer is computed here, and the empty algorithm
    // must still give the MD5 result.
    DigestCredentials c{"Mufasa", "testrealm@host.com", "dcbdc0a96b4eb3b8587296442b31dbc51e", "/dir/index.html",
                        "", "", "0a4f113b", "auth", "00000001"};
    // Both calls share this object, so the second answer also shows that nothing of the first
    // calculation is left in it.
    Md5 md5;
    const DigestHex response = digestResponse(md5, ha1, c, "GET");
    EXPECT_EQ("6629fae49393a05397450978507c4ef1", std::string(response.data(), response.size()));
    // An empty qop selects the shorter form, in which nc and cnonce take no part: only HA1, the
    // nonce and the hash of method and URI are joined.
    c.qop = c.nc = c.cnonce = {};
    const DigestHex plain = digestResponse(md5, ha1, c, "GET");
    // MD5("939e...:dcd9...:" + MD5("GET:/dir/index.html")), computed apart.
    EXPECT_EQ("670fd8c2df070c60b045671b8b24ff02", std::string(plain.data(), plain.size()));
}

// The time is an argument of make and check, so ages are tested to the exact unit without waiting.
// A nonce made at 1000 is good from 1000 up to, but not including, 1000 + LIFETIME.
TEST(DigestTest, NoncesAreRecognisedAndAge) {
    NonceMaker maker;
    const std::string nonce = maker.make(1000);
    ASSERT_EQ(NonceMaker::NONCE_SIZE, nonce.size());
    // Two nonces made for the same time must still differ, which is the work of the random part.
    EXPECT_NE(nonce, maker.make(1000));
    EXPECT_EQ(NonceMaker::Verdict::Good, maker.check(nonce, 1000).verdict);
    EXPECT_EQ(1000u, maker.check(nonce, 1000).parts.issued);
    EXPECT_EQ(NonceMaker::Verdict::Good, maker.check(nonce, 1000 + NonceMaker::LIFETIME - 1).verdict);
    EXPECT_EQ(NonceMaker::Verdict::Stale, maker.check(nonce, 1000 + NonceMaker::LIFETIME).verdict);
    // Before it was made: not ours.
    EXPECT_EQ(NonceMaker::Verdict::Forged, maker.check(nonce, 999).verdict);
    // Any digit changed, in the time, the random part or the MAC.
    for (size_t i = 0; i < nonce.size(); ++i) {
        std::string changed = nonce;
        // The replacement always differs from the digit it replaces: 0 becomes 1, anything else
        // becomes 0. Each pass starts from a fresh copy, so exactly one position is wrong.
        changed[i] = changed[i] == '0' ? '1' : '0';
        EXPECT_EQ(NonceMaker::Verdict::Forged, maker.check(changed, 1000).verdict) << i;
    }
    std::string upper = nonce;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A nonce that happens to contain no letters is unchanged by upper-casing and would rightly be
    // good, so the check is skipped then.
    if (upper != nonce) {
        EXPECT_EQ(NonceMaker::Verdict::Forged, maker.check(upper, 1000).verdict);
    }
    // One character too few, then one too many: the length must match exactly.
    EXPECT_EQ(NonceMaker::Verdict::Forged, maker.check(nonce.substr(1), 1000).verdict);
    EXPECT_EQ(NonceMaker::Verdict::Forged, maker.check(nonce + "0", 1000).verdict);
    // Another maker (another start of the server) has another secret.
    NonceMaker other;
    EXPECT_EQ(NonceMaker::Verdict::Forged, other.check(nonce, 1000).verdict);
}

// A tag depends on the text and on the maker's secret and on nothing else, so the same maker can
// work it out again instead of storing it. Changing either one must change the tag.
TEST(DigestTest, TagsAreStableForATextAndSecret) {
    NonceMaker maker;
    NonceMaker other;
    const std::string tag = maker.tagOf("call-1@127.0.0.1");
    EXPECT_EQ(9u, tag.size());
    EXPECT_EQ(tag, maker.tagOf("call-1@127.0.0.1"));
    EXPECT_NE(tag, maker.tagOf("call-2@127.0.0.1"));
    EXPECT_NE(tag, other.tagOf("call-1@127.0.0.1"));
}

TEST(DigestTest, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    // One text is the beginning of the other here, and in the next line it is empty. A comparison
    // that stopped at the end of the shorter text would wrongly accept both.
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("", "a"));
}

}  // namespace
