/*
 * Encodes and decodes base64 in two alphabets through shared bit-packing code. Encoding differs
 * only in the alphabet and padding handed to one routine. Decoding works in two steps: a public
 * decoder, or the standard-alphabet routine behind two of them, first checks symbols, length and
 * padding, then decode_symbols turns the remaining symbols into bytes without checking anything. A
 * new decoder must keep that order.
 */
#include "quarn/base/base64url.h"

#include <array>

namespace quarn {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Inverts an alphabet: the entry for a symbol's byte is its 6-bit value, and any other byte, "="
// included, maps to kInvalid. Valid values stop at 63, so 0xff cannot clash with one.
constexpr std::array<std::uint8_t, 256> make_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kUrlTable = make_table(kUrlAlphabet);
constexpr auto kStdTable = make_table(kStdAlphabet);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  // Exact size when padded, an upper bound otherwise: 4 bytes reserve 8 characters, of which the
  // unpadded form fills 6.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = in.size() - i;
  // A lone byte is shifted to the top of the 24-bit group, so the unused low bits are zero, as the
  // strict decoders require. 0xff gives values 63 and 48: "_w" for base64url, "/w==" for standard.
  if (rest == 1) {
    std::uint32_t n = in[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Error invalid_symbol(size_t offset, unsigned char byte) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Decodes groups of symbols (no padding) that are already known to be in the alphabet.
void decode_symbols(std::string_view text, const std::array<std::uint8_t, 256>& table, Bytes& out) {
  // acc is never cleared: old bits move up and fall off the unsigned value, while bits counts
  // those not yet written out. Two symbols bring 12 bits, so one byte goes out and 4 bits stay;
  // bits left at the end are dropped, which is why strict callers check them beforehand.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc = (acc << 6) | table[c];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<Bytes> base64url_decode(std::string_view text) {
  const size_t len = text.size();
  // The last group: the final 1-4 symbols (a full last group counts as the last group, so that a
  // trailing "=" is judged as padding rather than as a stray symbol).
  size_t last_start = len == 0 ? 0 : ((len - 1) / 4) * 4;
  // Padding may stand only in the last group, so "=" is refused here like any stray byte: "AB==C"
  // fails at offset 2.
  for (size_t i = 0; i < last_start; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kUrlTable[c] == kInvalid) return invalid_symbol(i, c);
  }
  size_t pad_count = 0;
  size_t first_pad = 0;
  size_t symbols = 0;
  for (size_t i = last_start; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t in_group = i - last_start;
    if (c == '=') {
      // "AB==" is padding; "A===" and "=..." put "=" where a symbol must stand.
      if (in_group < 2) return invalid_symbol(pad_count > 0 ? last_start + first_pad : i, c);
      if (pad_count == 0) first_pad = in_group;
      ++pad_count;
      continue;
    }
    // A symbol after padding blames the first "=", not itself: "AB=C" reports byte 61 at offset 2.
    if (pad_count > 0) return invalid_symbol(last_start + first_pad, '=');
    if (kUrlTable[c] == kInvalid) return invalid_symbol(i, c);
    ++symbols;
  }
  if (pad_count > 0) return fail("Invalid padding");
  if (symbols == 1) return fail("Invalid input length: " + std::to_string(len));
  if (symbols > 0) {
    auto last = static_cast<unsigned char>(text[last_start + symbols - 1]);
    std::uint8_t v = kUrlTable[last];
    // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare bits).
    std::uint8_t spare_mask = symbols == 2 ? 0x0f : symbols == 3 ? 0x03 : 0;
    // "AQ" ends in value 16, whose low four bits are zero, and decodes to 0x01; "AB" ends in value
    // 1 and is refused with symbol 66, offset 1.
    if (v & spare_mask) {
      return fail("Invalid last symbol " + std::to_string(last) + ", offset " +
                  std::to_string(last_start + symbols - 1) + ".");
    }
  }
  Bytes out;
  out.reserve(len * 3 / 4);
  decode_symbols(text, kUrlTable, out);
  return out;
}

namespace {

// Padded standard base64. canonical: the spare bits of the last symbol must be zero, so that one byte
// string has exactly one encoding.
Result<Bytes> decode_standard(std::string_view text, bool canonical) {
  if (text.size() % 4 != 0) return fail("invalid base64");
  size_t pad = 0;
  // At most two "=" are taken off. A third stays in body and fails the table check below.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  for (unsigned char c : body) {
    if (kStdTable[c] == kInvalid) return fail("invalid base64");
  }
  if (body.size() % 4 == 1) return fail("invalid base64");
  if (canonical && pad > 0) {
    // 2 symbols carry 1 byte (4 spare bits), 3 symbols carry 2 bytes (2 spare bits).
    const std::uint8_t spare_mask = pad == 2 ? 0x0f : 0x03;
    // body cannot be empty here: the text has at least four characters and at most two were
    // removed.
    if (kStdTable[static_cast<unsigned char>(body.back())] & spare_mask) return fail("invalid base64");
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  decode_symbols(body, kStdTable, out);
  return out;
}

}  // namespace

Result<Bytes> base64_decode(std::string_view text) { return decode_standard(text, true); }

// Mixed alphabets pass, since both map to the standard one first. A single leftover symbol still
// fails: "A" grows to "A===", and the "=" left in body is refused. "AB" decodes to 0x00 despite
// its spare bits.
Result<Bytes> base64_decode_lenient(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return decode_standard(s, false);
}

}  // namespace quarn
