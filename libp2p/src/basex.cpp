/*
 * Converts between a byte string and digits of another base by schoolbook long arithmetic. Both
 * directions keep the number least significant first, so that it grows at the back, and reverse it
 * on output. Leading zeros add nothing to a number's value, so they are counted apart and put back
 * in front.
 */
#include "libp2p/src/basex.h"

#include <cctype>

namespace libp2p::detail {

DigitTable make_digit_table(std::string_view alphabet, bool fold_case) {
  DigitTable t;
  t.fill(0xff);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    // A digit value must stay below 0xff, which marks the bytes outside the alphabet.
    t[c] = static_cast<std::uint8_t>(i);
    if (fold_case) {
      t[static_cast<unsigned char>(std::toupper(c))] = static_cast<std::uint8_t>(i);
      t[static_cast<unsigned char>(std::tolower(c))] = static_cast<std::uint8_t>(i);
    }
  }
  return t;
}

std::string basex_encode(BytesView bytes, std::string_view alphabet) {
  const std::size_t base = alphabet.size();
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits of the number, least significant first.
  std::vector<std::uint8_t> digits;
  // Room enough for base 58, at about 1.37 digits a byte; a smaller base needs more, and the
  // vector then grows.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    // Multiplies the number by 256 and adds the byte. In base 58 the bytes 1, 0 give digits 1,
    // then 256 = 4 * 58 + 24, stored as 24, 4 and written "5R".
    for (auto& d : digits) {
      carry += static_cast<std::uint32_t>(d) << 8;
      d = static_cast<std::uint8_t>(carry % base);
      carry /= static_cast<std::uint32_t>(base);
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % base));
      carry /= static_cast<std::uint32_t>(base);
    }
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

Result<Bytes, std::size_t> basex_decode(std::string_view text, std::size_t base, const DigitTable& table) {
  std::size_t zeros = 0;
  // Bytes of the number, least significant first.
  Bytes number;
  number.reserve(text.size());
  bool leading = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == 0xff) return Err(i);
    // Only zeros ahead of the first other digit are counted; a later one must still multiply the
    // number by the base.
    if (leading && v == 0) {
      ++zeros;
      continue;
    }
    leading = false;
    std::uint32_t carry = v;
    // The reverse of encoding: "5R" gives 4, then 4 * 58 + 24 = 256, stored as 0, 1 and returned
    // as 1, 0.
    for (auto& b : number) {
      carry += static_cast<std::uint32_t>(b) * static_cast<std::uint32_t>(base);
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      number.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  return out;
}

}  // namespace libp2p::detail
