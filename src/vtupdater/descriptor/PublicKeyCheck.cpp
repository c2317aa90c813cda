// Refuses Ed25519 public keys that cannot be trusted to verify.
#include "vtupdater/descriptor/PublicKeyCheck.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace vt { namespace updater {

namespace {

const std::size_t KEY_SIZE = 32;

using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Number number()
{
    return Number(BN_new(), BN_free);
}

/// Arithmetic modulo the field's prime p = 2^255 - 19, on OpenSSL's numbers.
class Field
{
public:
    Field(): p(number()), d(number()), context(BN_CTX_new(), BN_CTX_free)
    {
        BN_set_bit(p.get(), 255);
        BN_sub_word(p.get(), 19);
        // d = -121665 / 121666
        Number numerator = word(121665);
        BN_sub(numerator.get(), p.get(), numerator.get());
        divide(d.get(), numerator.get(), word(121666).get());
    }

    bool usable() const { return context != nullptr; }

    Number word(unsigned long value) const
    {
        Number n = number();
        BN_set_word(n.get(), value);
        return n;
    }
    void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_add(r, a, b, p.get(), context.get()); }
    void subtract(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_sub(r, a, b, p.get(), context.get()); }
    void multiply(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const { BN_mod_mul(r, a, b, p.get(), context.get()); }
    /// False when b is 0.
    bool divide(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) const
    {
        Number inverse = number();
        if (BN_mod_inverse(inverse.get(), b, p.get(), context.get()) == nullptr) return false;
        multiply(r, a, inverse.get());
        return true;
    }
    /// Euler's criterion: a is 0 or a square.
    bool isSquare(const BIGNUM* a) const
    {
        if (BN_is_zero(a)) return true;
        Number exponent = number();
        BN_copy(exponent.get(), p.get());
        BN_sub_word(exponent.get(), 1);
        BN_rshift1(exponent.get(), exponent.get());
        Number result = number();
        BN_mod_exp(result.get(), a, exponent.get(), p.get(), context.get());
        return BN_is_one(result.get());
    }

    const Number p;
    const Number d;

private:
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context;
};

}

std::string PublicKeyCheck::problemWith(const std::string& rawKey)
{
    if (rawKey.size() != KEY_SIZE) return "it is not 32 bytes";
    const Field field;
    if (!field.usable()) return "it could not be checked";

    // The key is y in little-endian order, its top bit the sign of x.
    std::string bigEndian(rawKey.rbegin(), rawKey.rend());
    const bool negativeX = (static_cast<unsigned char>(bigEndian[0]) & 0x80) != 0;
    bigEndian[0] = static_cast<char>(static_cast<unsigned char>(bigEndian[0]) & 0x7f);
    Number y(BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.data()), static_cast<int>(KEY_SIZE), nullptr),
             BN_free);
    if (!y) return "it could not be checked";
    if (BN_cmp(y.get(), field.p.get()) >= 0) return "it is not a canonical encoding (y is not below 2^255 - 19)";

    // On -x^2 + y^2 = 1 + d x^2 y^2: x^2 = (y^2 - 1) / (d y^2 + 1).
    Number yy = number(), u = number(), top = number(), bottom = number();
    field.multiply(yy.get(), y.get(), y.get());
    field.subtract(top.get(), yy.get(), field.word(1).get());
    field.multiply(bottom.get(), field.d.get(), yy.get());
    field.add(bottom.get(), bottom.get(), field.word(1).get());
    if (!field.divide(u.get(), top.get(), bottom.get()) || !field.isSquare(u.get()))
        return "it is not a point of the curve";
    if (BN_is_zero(u.get()) && negativeX) return "it is not a canonical encoding (x is 0 with its sign set)";

    // A point of small order becomes the neutral point (0, 1) when doubled
    // three times. Doubling needs only x^2 and y:
    //   y' = (y^2 + x^2) / (2 - y^2 + x^2),  x'^2 = 4 x^2 y^2 / (y^2 - x^2)^2
    // and on the curve neither denominator is 0.
    for (int i = 0; i < 3; ++i)
    {
        Number nextY = number(), nextU = number(), sum = number(), difference = number(), denominator = number();
        field.add(sum.get(), yy.get(), u.get());
        field.subtract(denominator.get(), field.word(2).get(), yy.get());
        field.add(denominator.get(), denominator.get(), u.get());
        if (!field.divide(nextY.get(), sum.get(), denominator.get())) return "it could not be checked";
        field.subtract(difference.get(), yy.get(), u.get());
        field.multiply(difference.get(), difference.get(), difference.get());
        field.multiply(top.get(), u.get(), yy.get());
        field.multiply(top.get(), top.get(), field.word(4).get());
        if (!field.divide(nextU.get(), top.get(), difference.get())) return "it could not be checked";
        BN_copy(y.get(), nextY.get());
        BN_copy(u.get(), nextU.get());
        field.multiply(yy.get(), y.get(), y.get());
    }
    if (BN_is_zero(u.get()) && BN_is_one(y.get())) return "it is a point of small order, which verifies forged signatures";
    return "";
}

} }
