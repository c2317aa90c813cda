/*
 * Pins how a detached Ed25519 signature over the descriptor's exact bytes is checked against the
 * public keys a program carries. SigningKey plays the maker and produces keys and signatures;
 * UpdateSignature is built from the key text and throws InvalidArgumentException if a key is
 * unusable. After that, problemWith returns an empty string for a good signature and otherwise a
 * reason, which the tests match by a fragment of its text. Bad keys thus fail at construction, bad
 * signatures at the check.
 */
#include "vtpackage/SigningKey.h"
#include "vtupdater/descriptor/UpdateSignature.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sstream>

using vt::updater::UpdateSignature;
using vt::package::SigningKey;

namespace {

const std::string DESCRIPTOR = "game.zip:0123456789abcdef0123456789abcdef:game.jar:"
                               "fedcba9876543210fedcba9876543210:game:1234::false\n";

std::string base64Of(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Turns off the encoder's line breaks, so that the lengths follow from the byte count alone.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // Closing writes the last incomplete group and its padding; without it the text would lack its
    // end.
    encoder.close();
    return out.str();
}

class UpdateSignatureTest : public ::testing::Test
{
protected:
    // The maker comes first because the verifier and the signature are both initialised from it.
    // Every test gets a fresh key pair, so no expected signature can be written down.
    const SigningKey maker = SigningKey::generate();
    const UpdateSignature verifier{maker.publicKey()};
    const std::string signature = maker.sign(DESCRIPTOR);
};

}

TEST_F(UpdateSignatureTest, TheMakersSignatureIsAcceptedWhateverWhiteSpaceSurroundsIt)
{
    // A signature has 64 bytes, which makes 22 groups of three, the last one padded: 22 * 4 = 88
    // characters.
    ASSERT_EQ(88u, signature.size());
    // White space is ignored around the signature and also inside it, as in the last form, which
    // is wrapped after 64 characters.
    const std::string forms[] = {
        signature,
        signature + "\n",
        signature + "\r\n",
        "  " + signature + "\t\n",
        signature.substr(0, 64) + "\n" + signature.substr(64) + "\n",
    };
    for (const auto& form : forms) EXPECT_EQ("", verifier.problemWith(DESCRIPTOR, form)) << form;

    EXPECT_EQ("", verifier.problemWith("", maker.sign(""))) << "an empty descriptor is signed like any other";
}

TEST_F(UpdateSignatureTest, AnythingElseIsRefusedWithItsReason)
{
    std::string changedDescriptor = DESCRIPTOR;
    changedDescriptor[0] = 'G';
    std::string paddingInside = signature;
    // Overwrites a character instead of inserting one, so the length stays 88 and only the
    // position of the padding is wrong.
    paddingInside[40] = '=';

    struct Case
    {
        const char* what;
        std::string descriptor;
        std::string signatureFile;
        std::string reason;
    };
    // The rows show which check answers first. 65 bytes also encode to 88 characters, so the count
    // passes and the decoded size fails. The raw signature has 64 characters, yet the reason is
    // the alphabet and not the count. The size limit applies to the text as it stands: 88 + 200
    // blanks is too large, although the blanks alone would be ignored.
    const Case cases[] = {
        {"a changed byte", changedDescriptor, signature, "the signature does not match"},
        {"one more line end", DESCRIPTOR + "\n", signature, "the signature does not match"},
        {"another key", DESCRIPTOR, SigningKey::generate().sign(DESCRIPTOR), "the signature does not match"},
        {"another descriptor's signature", DESCRIPTOR, maker.sign(changedDescriptor), "the signature does not match"},
        {"a truncated signature", DESCRIPTOR, signature.substr(0, 87), "87 base64 characters where 88"},
        {"an empty file", DESCRIPTOR, "\n", "0 base64 characters where 88"},
        {"a character outside base64", DESCRIPTOR, "#" + signature.substr(1), "it is not base64"},
        {"URL-safe base64", DESCRIPTOR, "-" + signature.substr(1), "it is not base64"},
        {"padding inside", DESCRIPTOR, paddingInside, "it is not base64"},
        {"65 bytes", DESCRIPTOR, base64Of(std::string(65, 'x')), "it is not base64"},
        {"the raw signature bytes", DESCRIPTOR, std::string(64, '\x01'), "it is not base64"},
        {"a good signature in a file too large", DESCRIPTOR, signature + std::string(200, ' '),
         "larger than a signature"},
    };
    for (const auto& c : cases)
    {
        const std::string problem = verifier.problemWith(c.descriptor, c.signatureFile);
        // An accepted signature gives an empty problem, which contains none of the reasons, so a
        // wrong acceptance fails here as well.
        EXPECT_NE(std::string::npos, problem.find(c.reason)) << c.what << ": " << problem;
    }
}

TEST_F(UpdateSignatureTest, OnlyAnEd25519PublicKeyIsAKey)
{
    // A key is 32 bytes, or 44 characters with one padding sign. 31 and 33 bytes also encode to 44
    // characters, so the text length alone cannot tell them apart; the decoded size must be
    // checked. Cutting a real key to 43 characters removes just its padding, and that is refused
    // too.
    const std::string notKeys[] = {
        "",
        "not a key",
        base64Of(std::string(31, 'k')),
        base64Of(std::string(33, 'k')),
        maker.publicKey().substr(0, 43),
        maker.sign(DESCRIPTOR),
    };
    for (const auto& key : notKeys)
    {
        EXPECT_THROW(UpdateSignature{key}, Poco::InvalidArgumentException) << key;
    }
    EXPECT_NO_THROW(UpdateSignature{maker.publicKey() + "\n"});
}

TEST_F(UpdateSignatureTest, AProgramWithSeveralKeysTakesASignatureByAnyOfThem)
{
    // How a maker changes keys: a program carries the old key and the new one.
    const SigningKey next = SigningKey::generate();
    const SigningKey other = SigningKey::generate();
    // Keys are separated by commas, and a match with any one of them is enough.
    const UpdateSignature both(maker.publicKey() + "," + next.publicKey());
    EXPECT_EQ("", both.problemWith(DESCRIPTOR, maker.sign(DESCRIPTOR)));
    EXPECT_EQ("", both.problemWith(DESCRIPTOR, next.sign(DESCRIPTOR)));
    EXPECT_NE(std::string::npos, both.problemWith(DESCRIPTOR, other.sign(DESCRIPTOR)).find("does not match"));
    EXPECT_NE(std::string::npos, both.problemWith(DESCRIPTOR + "\n", next.sign(DESCRIPTOR)).find("does not match"));
    // Four keys are the most that is accepted, and a blank after a comma does no harm. The first
    // refused list below has five.
    EXPECT_NO_THROW(UpdateSignature(maker.publicKey() + ", " + next.publicKey() + "," + other.publicKey() + ","
                                    + SigningKey::generate().publicKey()));

    // One bad item spoils the whole list, even next to a good key, and an empty item counts as
    // bad. A mistyped list therefore fails at once instead of quietly working with fewer keys.
    const std::string refused[] = {
        maker.publicKey() + "," + next.publicKey() + "," + other.publicKey() + "," + SigningKey::generate().publicKey()
            + "," + SigningKey::generate().publicKey(),
        maker.publicKey() + ",,",
        maker.publicKey() + ",not a key",
        ",",
    };
    for (const auto& keys : refused) EXPECT_THROW(UpdateSignature{keys}, Poco::InvalidArgumentException) << keys;
}

// A key of small order lets the key's part of the verification equation take at most eight values,
// so a match would no longer prove who signed. Such points must be refused by value, since they
// have the right length and decode properly.
TEST(UpdatePublicKeyStrength, KeysThatVerifyForgeriesAreRefused)
{
    const std::string y8 = "\x26\xe8\x95\x8f\xc2\xb2\x27\xb0\x45\xc3\xf4\x89\xf2\xef\x98\xf0"
                           "\xd5\xdf\xac\x05\xd3\xc6\x33\x39\xb1\x38\x02\x88\x6d\x53\xfc\x05";
    // The negative of y8 modulo p: the two add up to p, with 26 + c7 = ed in the lowest byte and
    // 05 + 7a = 7f in the highest.
    std::string minusY8 = "\xc7\x17\x6a\x70\x3d\x4d\xd8\x4f\xba\x3c\x0b\x76\x0d\x10\x67\x0f"
                          "\x2a\x20\x53\xfa\x2c\x39\xcc\xc6\x4e\xc7\xfd\x77\x92\xac\x03\x7a";
    // Encodings are little-endian, so the first byte is the lowest: this is y = 1, the neutral
    // point.
    std::string one(32, '\0');
    one[0] = '\x01';
    // p is 2^255 - 19, whose lowest byte is ed and highest 7f; one less gives ec, hence y = -1.
    std::string minusOne(32, '\xff');
    minusOne[0] = '\xec';
    minusOne[31] = '\x7f';
    // The top bit of the last byte holds the sign of x. The cast to unsigned char keeps a negative
    // char from being sign-extended before the bit is set.
    const auto withSign = [](std::string key) {
        key[31] = static_cast<char>(static_cast<unsigned char>(key[31]) | 0x80);
        return key;
    };
    std::string prime = minusOne;
    prime[0] = '\xed';
    std::string allOnes(32, '\xff');
    allOnes[31] = '\x7f';
    // y = 2 gives an x^2 that is no square: no point has it.
    std::string two(32, '\0');
    two[0] = '\x02';

    struct Case
    {
        const char* what;
        std::string key;
        const char* reason;
    };
    // Setting the sign gives a second valid point for orders 4 and 8, but not for the neutral
    // point: its x is 0 and has no negative, so that encoding is not canonical. Values of y from p
    // upwards are refused for the same reason, as they repeat a smaller y.
    const Case cases[] = {
        {"the neutral point", one, "small order"},
        {"order 2", minusOne, "small order"},
        {"order 4", std::string(32, '\0'), "small order"},
        {"order 4, other sign", withSign(std::string(32, '\0')), "small order"},
        {"order 8", y8, "small order"},
        {"order 8, other sign", withSign(y8), "small order"},
        {"order 8, opposite y", minusY8, "small order"},
        {"the neutral point with its sign set", withSign(one), "not a canonical encoding"},
        {"y = p", prime, "not a canonical encoding"},
        {"y = 2^255 - 1", allOnes, "not a canonical encoding"},
        {"no point", two, "not a point of the curve"},
    };
    for (const auto& c : cases)
    {
        try
        {
            UpdateSignature verifier(base64Of(c.key));
            // Reached only if the constructor did not throw. The try block replaces EXPECT_THROW
            // because the reason in the message is checked too.
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(std::string::npos, e.displayText().find(c.reason)) << c.what << ": " << e.displayText();
        }
    }
    // The counterpart to the table: checks that were too strict would refuse some genuine keys,
    // and twenty random ones make that likely to show.
    for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(UpdateSignature{SigningKey::generate().publicKey()});
}
