#include "vtpackage/SigningKey.h"
#include "vtupdater/UpdateSignature.h"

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
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    encoder.close();
    return out.str();
}

class UpdateSignatureTest : public ::testing::Test
{
protected:
    const SigningKey maker = SigningKey::generate();
    const UpdateSignature verifier{maker.publicKey()};
    const std::string signature = maker.sign(DESCRIPTOR);
};

}

TEST_F(UpdateSignatureTest, TheMakersSignatureIsAcceptedWhateverWhiteSpaceSurroundsIt)
{
    ASSERT_EQ(88u, signature.size());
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
    paddingInside[40] = '=';

    struct Case
    {
        const char* what;
        std::string descriptor;
        std::string signatureFile;
        std::string reason;
    };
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
        EXPECT_NE(std::string::npos, problem.find(c.reason)) << c.what << ": " << problem;
    }
}

TEST_F(UpdateSignatureTest, OnlyAnEd25519PublicKeyIsAKey)
{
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
