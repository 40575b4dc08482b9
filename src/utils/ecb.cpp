/*
 * Encrypts and decrypts whole AES blocks in ECB mode through OpenSSL, and adds or strips PKCS #7
 * padding. NewAESCipher checks the key and makes the block; the two mode objects check buffer
 * sizes in one shared routine and pass all the data to that block in a single call. The modes keep
 * a plain pointer to the block, so it must outlive them. Padding is a separate step: pad before
 * encrypting, unpad after decrypting. split stands apart and only breaks text into lines.
 */
#include "utils/ecb.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "utils/crypto.hpp"

namespace utils {
namespace {

// AES on OpenSSL's ECB cipher with padding off: with no chaining, one update
// over many blocks is the same as one update per block.
class AesBlock final : public Block {
 public:
  // Keeps its own copy of the key, because each direction is keyed only on first use, when the
  // caller's view may be gone.
  explicit AesBlock(std::string_view key) : key_(key.begin(), key.end()) {}
  ~AesBlock() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(enc_.ctx);
    EVP_CIPHER_CTX_free(dec_.ctx);
    EVP_CIPHER_free(cipher_);
  }
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;

  int BlockSize() const override { return 16; }
  void Encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const override {
    Run(enc_, 1, dst, src);
  }
  void Decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const override {
    Run(dec_, 0, dst, src);
  }

  // Fetches the cipher when the block is made, so that an unusable cipher
  // shows as an error there rather than as zeros later.
  bool Prepare() {
    cipher_ = EVP_CIPHER_fetch(nullptr, CipherName(), nullptr);
    return cipher_ != nullptr;
  }

 private:
  // A block may be shared; each direction's context is keyed on first use and
  // then guarded, since an update changes the context.
  struct Direction {
    std::mutex mu;
    EVP_CIPHER_CTX* ctx = nullptr;
  };

  // The default case means 32 bytes, since NewAESCipher lets no other length through.
  const char* CipherName() const {
    switch (key_.size()) {
      case 16:
        return "AES-128-ECB";
      case 24:
        return "AES-192-ECB";
      default:
        return "AES-256-ECB";
    }
  }

  // The caller must hold d.mu. The context is stored only once it is fully set up, so after a
  // failure the next call starts again from nothing.
  bool Ready(Direction& d, int enc) const {
    if (d.ctx != nullptr) return true;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = cipher_ != nullptr && ctx != nullptr &&
              EVP_CipherInit_ex2(ctx, cipher_, key_.data(), nullptr, enc, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (!ok) {
      EVP_CIPHER_CTX_free(ctx);
      return false;
    }
    d.ctx = ctx;
    return true;
  }

  void Run(Direction& d, int enc, std::span<std::uint8_t> dst,
           std::span<const std::uint8_t> src) const {
    // Rounds down to whole blocks that fit both spans: 40 bytes in and out give 32, and the last 8
    // are left untouched.
    const std::size_t n = std::min(dst.size(), src.size()) / 16 * 16;
    if (n == 0) return;
    // OpenSSL takes the same buffer in place, but not a partial overlap.
    std::vector<std::uint8_t> copy;
    const std::uint8_t* in = src.data();
    // True when the ranges overlap without starting together, such as dst 16 bytes after src with
    // n = 32; the input is then read from a copy.
    if (in != dst.data() && in < dst.data() + n && dst.data() < in + n) {
      copy.assign(in, in + n);
      in = copy.data();
    }
    std::lock_guard<std::mutex> lock(d.mu);
    bool ok = Ready(d, enc);
    constexpr std::size_t kChunk = std::size_t{1} << 30;  // fits EVP's int lengths
    // kChunk is a multiple of 16, so each update gets whole blocks and, with padding off, must
    // return exactly len bytes.
    for (std::size_t off = 0; ok && off < n; off += kChunk) {
      const int len = static_cast<int>(std::min(kChunk, n - off));
      int outl = 0;
      ok = EVP_CipherUpdate(d.ctx, dst.data() + off, &outl, in + off, len) == 1 && outl == len;
    }
    if (!ok) std::memset(dst.data(), 0, n);  // never leave input or half results behind
  }

  std::vector<unsigned char> key_;
  EVP_CIPHER* cipher_ = nullptr;
  // Mutable because the const Encrypt and Decrypt still change a context. With one lock per
  // direction, encrypting does not wait for decrypting.
  mutable Direction enc_, dec_;
};

class ecbEncryptEr final : public BlockMode {
 public:
  explicit ecbEncryptEr(ecb e) : e_(e) {}
  int BlockSize() const override { return e_.blockSize; }
  Error CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    return Crypt(e_, true, dst, src);
  }

  static Error Crypt(const ecb& e, bool encrypt, std::span<std::uint8_t> dst,
                     std::span<const std::uint8_t> src) {
    // The blockSize test comes first, as it keeps the remainder from dividing by zero. With
    // 16-byte blocks, 20 bytes of input are refused.
    if (e.blockSize <= 0 || src.size() % static_cast<std::size_t>(e.blockSize) != 0) {
      return Error("crypto/cipher: input not full blocks");
    }
    if (dst.size() < src.size()) return Error("crypto/cipher: output smaller than input");
    if (src.empty()) return Error();
    if (encrypt) {
      // dst may be longer than src; first() trims it to the equal length that Block asks for.
      e.b->Encrypt(dst.first(src.size()), src);
    } else {
      e.b->Decrypt(dst.first(src.size()), src);
    }
    return Error();
  }

 private:
  ecb e_;
};

class ecbDecryptEr final : public BlockMode {
 public:
  explicit ecbDecryptEr(ecb e) : e_(e) {}
  int BlockSize() const override { return e_.blockSize; }
  Error CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) override {
    return ecbEncryptEr::Crypt(e_, false, dst, src);
  }

 private:
  ecb e_;
};

}  // namespace

std::pair<std::unique_ptr<Block>, Error> NewAESCipher(std::string_view key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return {nullptr, Error("crypto/aes: invalid key size " + std::to_string(key.size()))};
  }
  // Loads the providers before the fetch, and lives until the error text has been read from the
  // queue it clears.
  CryptoScope scope;
  auto block = std::make_unique<AesBlock>(key);
  if (!block->Prepare()) return {nullptr, Error(OpenSSLError("crypto/aes", "cipher unavailable"))};
  return {std::move(block), Error()};
}

ecb newECB(const Block& b) { return ecb{&b, b.BlockSize()}; }

std::unique_ptr<BlockMode> NewECBEncryptEr(const Block& b) {
  return std::make_unique<ecbEncryptEr>(newECB(b));
}

std::unique_ptr<BlockMode> NewECBDecryptEr(const Block& b) {
  return std::make_unique<ecbDecryptEr>(newECB(b));
}

std::string PKCS7Padding(std::string_view cipherText, int blockSize) {
  std::string out(cipherText);
  if (blockSize <= 0) return out;
  const std::size_t bs = static_cast<std::size_t>(blockSize);
  // Always 1 to bs: 20 bytes with bs 16 gain 12 bytes of value 12, and a full 16 gain another 16.
  const std::size_t n = bs - cipherText.size() % bs;
  out.append(n, static_cast<char>(static_cast<unsigned char>(n)));
  return out;
}

std::pair<std::string, Error> PKCS7UnPadding(std::string_view encrypt) {
  if (encrypt.empty()) return {"", Error("pkcs7: nothing to unpad")};
  const std::size_t n = static_cast<unsigned char>(encrypt.back());
  if (n > encrypt.size()) {
    return {"", Error("pkcs7: padding length " + std::to_string(n) + " exceeds data length " +
                      std::to_string(encrypt.size()))};
  }
  // 32 bytes ending in 12 leave 20. A last byte of 0 removes nothing, and one equal to the whole
  // length leaves an empty text without error.
  return {std::string(encrypt.substr(0, encrypt.size() - n)), Error()};
}

void split(std::string_view key, std::string& temp) {
  // An empty key still adds one line break, which the loop below would not.
  if (key.empty()) {
    temp.push_back('\n');
    return;
  }
  temp.reserve(temp.size() + key.size() + key.size() / 64 + 1);
  // substr stops at the end of key, so 130 characters give lines of 64, 64 and 2.
  for (std::size_t i = 0; i < key.size(); i += 64) {
    temp.append(key.substr(i, 64));
    temp.push_back('\n');
  }
}

}  // namespace utils
