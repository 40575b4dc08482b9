#pragma once
// Electronic-codebook block mode and PKCS #7 padding.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace utils {
using base::Error;

// A keyed block cipher.
class Block {
 public:
  virtual ~Block() = default;
  virtual int BlockSize() const = 0;
  // Whole blocks only; dst.size() == src.size(). May process many blocks at once.
  virtual void Encrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const = 0;
  virtual void Decrypt(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const = 0;
};

// AES keyed with 16, 24 or 32 bytes; any other length is an error.
std::pair<std::unique_ptr<Block>, Error> NewAESCipher(std::string_view key);

class BlockMode {
 public:
  virtual ~BlockMode() = default;
  virtual int BlockSize() const = 0;
  // "crypto/cipher: input not full blocks", "crypto/cipher: output smaller than input".
  virtual Error CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) = 0;
};

struct ecb {
  const Block* b = nullptr;
  int blockSize = 0;
};

ecb newECB(const Block& b);
std::unique_ptr<BlockMode> NewECBEncryptEr(const Block& b);
std::unique_ptr<BlockMode> NewECBDecryptEr(const Block& b);

std::string PKCS7Padding(std::string_view cipherText, int blockSize);
// Removes as many bytes as the last byte says; lenient about the others.
std::pair<std::string, Error> PKCS7UnPadding(std::string_view encrypt);

// Appends key to temp in lines of 64 characters, each ending in "\n".
void split(std::string_view key, std::string& temp);

}  // namespace utils
