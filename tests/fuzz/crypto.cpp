// Base64, AES-ECB and PKCS #7 on arbitrary bytes. The first byte picks the
// key: the fixed 16-byte key, or a key of 16, 24 or 32 bytes (or a wrong
// length) cut from the input. Checks: a decoded Base64 text encodes back
// to the same text and a fault is reported at an offset inside it; unpadding
// removes exactly what the last byte says; encrypting then decrypting gives
// back the input under every valid key; the block mode refuses partial
// blocks and short outputs.
#include "utils/crypto.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/RSAEncryptCert.hpp"
#include "utils/ecb.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "crypto invariant broken: %s [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kFixedKey = "0123456789abcdef";

void CheckBase64(std::string_view text) {
  auto [bytes, err] = utils::Base64Decode(text);
  if (!err) {
    // Every valid text is whole quanta; the canonical encoding has the same
    // length and decodes to the same bytes.
    const std::string enc = utils::Base64Encode(bytes);
    if (enc.size() != text.size()) Fail("valid Base64 of another length than its encoding");
    auto [again, err2] = utils::Base64Decode(enc);
    if (err2 || again != bytes) Fail("Base64 encoding does not decode back");
    return;
  }
  const std::string& msg = err.Message();
  constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
  if (msg.compare(0, kPrefix.size(), kPrefix) != 0) Fail("unexpected Base64 error", msg);
  const unsigned long at = std::strtoul(msg.c_str() + kPrefix.size(), nullptr, 10);
  if (at > text.size()) Fail("Base64 fault offset beyond the text", msg);
  // What was decoded before the fault is that of the whole quanta before it.
  if (bytes.size() > (at / 4 + 1) * 3) Fail("more bytes decoded than precede the fault", msg);
  auto [prefix, perr] = utils::Base64Decode(text.substr(0, bytes.size() / 3 * 4));
  if (!perr && bytes.substr(0, prefix.size()) != prefix) Fail("decoded prefix differs", msg);
}

void CheckUnpadding(std::string_view in) {
  auto [out, err] = utils::PKCS7UnPadding(in);
  if (in.empty()) {
    if (!err) Fail("unpadding of nothing succeeded");
    return;
  }
  const std::size_t n = static_cast<unsigned char>(in.back());
  if (n > in.size()) {
    if (!err) Fail("unpadding past the start succeeded");
    return;
  }
  if (err || out != in.substr(0, in.size() - n)) Fail("unpadding removed the wrong bytes");
}

void CheckRoundTrip(std::string_view plain, std::string_view key) {
  auto [sealed, eerr] = utils::AesECBEncrypt(plain, key);
  const bool valid = key.size() == 16 || key.size() == 24 || key.size() == 32;
  if (!valid) {
    if (!eerr) Fail("a key of a wrong length was taken");
    return;
  }
  if (eerr) Fail("encryption failed", eerr.Message());
  if (sealed.size() !=
      (plain.size() / 16 + 1) * 16 / 3 * 4 + ((plain.size() / 16 + 1) * 16 % 3 ? 4 : 0)) {
    Fail("ciphertext length is not that of the padded text");
  }
  auto [opened, derr] = utils::AesECBDecrypt(sealed, key);
  if (derr || opened != plain) Fail("decrypt(encrypt(x)) differs from x", derr.Message());
}

void CheckDecrypt(std::string_view text, std::string_view key) {
  auto [opened, err] = utils::AesECBDecrypt(text, key);
  auto [raw, berr] = utils::Base64Decode(text);
  if (berr) {
    if (!err) Fail("decryption of invalid Base64 succeeded");
    return;
  }
  if (!err && opened.size() > raw.size()) Fail("decryption gave more bytes than it read");
  if (!err && raw.size() % 16 != 0) Fail("decryption of partial blocks succeeded");
}

void CheckBlockMode(std::string_view bytes, std::string_view key) {
  auto [block, err] = utils::NewAESCipher(key);
  if (err) return;
  auto mode = (bytes.size() & 1) ? utils::NewECBDecryptEr(*block) : utils::NewECBEncryptEr(*block);
  if (mode->BlockSize() != 16) Fail("AES block size is not 16");
  std::vector<std::uint8_t> src(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> dst(src.size());
  base::Error e = mode->CryptBlocks(dst, src);
  if ((src.size() % 16 != 0) != static_cast<bool>(e))
    Fail("partial blocks taken or whole ones refused");
  if (!src.empty() && src.size() % 16 == 0) {
    std::vector<std::uint8_t> shortdst(src.size() - 1);
    if (!mode->CryptBlocks(shortdst, src)) Fail("a short output was taken");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view key = kFixedKey;
  switch (flags & 3) {
    case 0:
      break;
    case 1:
    case 2:
    case 3: {
      static const std::size_t kLens[] = {16, 24, 32, 15};
      std::size_t len = kLens[(flags & 3) - 1 + ((flags & 4) ? 1 : 0)];
      if (rest.size() < len) return 0;
      key = rest.substr(0, len);
      rest.remove_prefix(len);
      break;
    }
  }

  CheckBase64(rest);
  CheckUnpadding(rest);
  CheckDecrypt(rest, key);
  CheckDecrypt(rest, kFixedKey);
  CheckRoundTrip(rest, key);
  CheckBlockMode(rest, key);
  return 0;
}
