// The toolkit's signature and envelope operations, each beside the bare
// OpenSSL primitive it wraps, so that the toolkit's own cost (reading and
// decoding the key files on every call, Base64, padding) shows as a ratio.
//
//   bench_crypto --benchmark_filter=Sign
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/file.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/crypto.hpp"
#include "utils/envelope.hpp"

// Benchmarks link only the product libraries, so the test-key maker is built
// into this binary directly.
#include "../tests/support/keys.cpp"

namespace {

// Inputs shared by the benchmarks, built once in dependency order: key files first, then the keys
// loaded from them, then the texts signed or encrypted with them. The two EVP_PKEY pointers are
// owned here and freed in the destructor, so a copy of this struct would free them twice; F()
// hands out one instance by const reference.
struct Fixture {
  std::string dir;
  testsupport::KeySet keys;
  EVP_PKEY* merchantKey = nullptr;  // what the toolkit loads on each call, loaded once
  EVP_PKEY* gatewayPub = nullptr;
  std::string digest;  // the 20 bytes a Sha1 text decodes to
  // Base64 of the SHA-1 of message: 20 bytes become 28 characters. The toolkit calls take this
  // text, while the bare OpenSSL ones start from the decoded digest.
  std::string sha1Text;
  // hmac is made with the gateway's private key and wrapped with the merchant's certificate, the
  // two things a merchant receives. They therefore pair with gateway.certDer for verifying and
  // merchantPfx for decrypting; swapping either pair makes the operation fail.
  std::string hmac, wrapped, message, aesKey, aesText;

  Fixture() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and tmpl holds the real directory name only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qp-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    keys = testsupport::MakeKeys(dir);
    // release() takes the key out of its smart pointer, which would otherwise free it at the end
    // of this statement. From here on the destructor has to free it.
    merchantKey = utils::LoadKeyStore(keys.merchantPfx, keys.password).first.release();
    gatewayPub = utils::LoadCertificate(keys.gateway.certDer).key.release();
    // 36 bytes, which with SHA-1's minimum of 9 bytes of padding and length still fit one 64-byte
    // block, so the Sha1 pair measures a single compression round plus call overhead.
    message = "amount#100#merchantId#M1#orderId#O1#";
    sha1Text = utils::Sha1(message);
    digest = utils::Base64Decode(sha1Text).first;
    hmac = utils::Sign(sha1Text, keys.gatewayPfx, keys.password).first;
    wrapped = utils::PublicEncrypt("a1G0r6H2a0C5z9R8", keys.merchant.certDer).first;
    // 16 characters used directly as the 16 key bytes of AES-128, the size that EVP_aes_128_ecb
    // reads below. A shorter text would make OpenSSL read past its end.
    aesKey = "a1G0r6H2a0C5z9R8";
    // An exact multiple of the AES block: 1024 bytes are 64 blocks, so PKCS #7 padding adds a
    // whole 65th block and the ciphertext is 1040 bytes. The output buffers and the byte counts
    // given to SetBytesProcessed rely on this length.
    aesText.assign(1024, 'j');
    aesText[0] = '{';
  }
  ~Fixture() {
    EVP_PKEY_free(merchantKey);
    EVP_PKEY_free(gatewayPub);
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(dir, ec);
  }
};

// The static is built on the first call, and the language makes other threads wait for that, so
// the four threads of BM_SignThreads_Toolkit can share it. They only read it.
const Fixture& F() {
  static const Fixture f;
  return f;
}

// Returns the 16 raw digest bytes, not hex text, because EVP_PKEY_sign and EVP_PKEY_verify take
// the digest itself.
std::string Md5(std::string_view data) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Builds a context for signing or verifying a ready-made MD5 digest; the caller frees it. The init
// call has to come first, since padding and digest are settings of the chosen operation and are
// refused before one is set. The context holds its own reference to the key, so freeing it leaves
// the fixture's key usable.
EVP_PKEY_CTX* Md5SignCtx(EVP_PKEY* key, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (sign) {
    EVP_PKEY_sign_init(ctx);
  } else {
    EVP_PKEY_verify_init(ctx);
  }
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Naming the digest makes OpenSSL wrap the 16 bytes in a DigestInfo that identifies MD5 before
  // padding. Without it the bare bytes would be padded, giving a different signature.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5());
  return ctx;
}

// --- Sha1 -------------------------------------------------------------

void BM_Sha1_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(utils::Sha1(f.message));
}
BENCHMARK(BM_Sha1_Toolkit);

void BM_Sha1_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  unsigned char md[20];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(f.message.data(), f.message.size(), md, &n, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_Sha1_OpenSSL);

// --- Sign / VerifySign -------------------------------------------------

void BM_Sign_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::Sign(f.sha1Text, f.keys.merchantPfx, f.keys.password));
}
BENCHMARK(BM_Sign_Toolkit)->Unit(benchmark::kMicrosecond);

void BM_Sign_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  // Room for a signature as long as the RSA modulus, up to 4096 bits (512 bytes).
  unsigned char sig[512];
  for (auto _ : state) {
    // Hashes the 20 decoded bytes, not the 28-character text. It stays inside the loop because
    // hashing is part of the signing cost being compared.
    std::string md = Md5(f.digest);
    EVP_PKEY_CTX* ctx = Md5SignCtx(f.merchantKey, true);
    // Goes in as the buffer's capacity and comes back as the signature's length, so it is set
    // again each round.
    size_t len = sizeof sig;
    EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(md.data()), md.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign_OpenSSL)->Unit(benchmark::kMicrosecond);

void BM_VerifySign_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::VerifySign(f.sha1Text, f.keys.gateway.certDer, f.hmac));
}
BENCHMARK(BM_VerifySign_Toolkit)->Unit(benchmark::kMicrosecond);

void BM_VerifySign_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  // Decoded once before timing, so the Base64 step counts only against the toolkit's figure.
  const std::string sig = utils::Base64Decode(f.hmac).first;
  for (auto _ : state) {
    std::string md = Md5(f.digest);
    EVP_PKEY_CTX* ctx = Md5SignCtx(f.gatewayPub, false);
    int ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(md.data()), md.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifySign_OpenSSL)->Unit(benchmark::kMicrosecond);

// --- PublicEncrypt / PrivateDecrypt ------------------------------------

void BM_PublicEncrypt_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::PublicEncrypt(f.aesKey, f.keys.gateway.certDer));
}
BENCHMARK(BM_PublicEncrypt_Toolkit)->Unit(benchmark::kMicrosecond);

void BM_PublicEncrypt_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  unsigned char out[512];
  for (auto _ : state) {
    // A new context each round, so that its set-up is part of the measured cost, as it is in the
    // signing baselines.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.gatewayPub, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t len = sizeof out;
    EVP_PKEY_encrypt(ctx, out, &len, reinterpret_cast<const unsigned char*>(f.aesKey.data()),
                     f.aesKey.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PublicEncrypt_OpenSSL)->Unit(benchmark::kMicrosecond);

void BM_PrivateDecrypt_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::PrivateDecrypt(f.wrapped, f.keys.merchantPfx, f.keys.password));
}
BENCHMARK(BM_PrivateDecrypt_Toolkit)->Unit(benchmark::kMicrosecond);

// The whole envelope as an exchange uses it: a record signed and sealed for
// the gateway, and the gateway's signed answer opened and checked. The sum of
// the toolkit calls above plus the signing texts and the step timing.
const std::string kRecord = R"({"merchantId":"M1","requestId":"R1","amount":"100","hmac":")";

// Describes a message from merchant to gateway: the merchant's key store signs and the gateway's
// certificate is the recipient's. BM_Open_Envelope starts from the same input and swaps those two
// for the reverse direction.
utils::SealInput SealForGateway(const Fixture& f) {
  utils::SealInput in;
  // Called with the signature to complete the record: kRecord stops just after the opening quote
  // of hmac, so a signature abc gives ...,"hmac":"abc"}. It is inserted unescaped, which suits
  // Base64 text, as that alphabet has no quote or backslash.
  in.encode = [](const std::string& hmac) { return kRecord + hmac + "\"}"; };
  in.keyStore = f.keys.merchantPfx;
  in.password = f.keys.password;
  in.certificate = f.keys.gateway.certDer;
  in.aesKey = f.aesKey;
  return in;
}

void BM_Seal_Envelope(benchmark::State& state) {
  const utils::SealInput in = SealForGateway(F());
  for (auto _ : state) benchmark::DoNotOptimize(utils::Seal(in));
}
BENCHMARK(BM_Seal_Envelope)->Unit(benchmark::kMicrosecond);

void BM_Open_Envelope(benchmark::State& state) {
  const Fixture& f = F();
  utils::SealInput answer = SealForGateway(f);
  // Turns the message round: the gateway now signs and the merchant is the recipient. The password
  // stays, since the same one opens both key stores. Opening below takes the opposite halves, the
  // merchant's store and the gateway's certificate.
  answer.keyStore = f.keys.gatewayPfx;
  answer.certificate = f.keys.merchant.certDer;
  const utils::Sealed s = utils::Seal(answer);
  utils::OpenInput in;
  in.body = utils::DataBody(s.Data());
  in.encryptKey = s.EncryptKey();
  in.keyStore = f.keys.merchantPfx;
  in.password = f.keys.password;
  in.certificate = f.keys.gateway.certDer;
  const std::string hmac = s.Hmac();
  // Returns the signature already known from sealing and ignores the parsed text, so finding the
  // field in the answer is not part of the timing. The lambda keeps its own copy of the string.
  in.hmacOf = [hmac](const utils::ParsedText&) { return hmac; };
  for (auto _ : state) {
    utils::Opened o = utils::Open(in);
    if (o.check != utils::Check::kGood) state.SkipWithError("the answer does not check");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Open_Envelope)->Unit(benchmark::kMicrosecond);

void BM_PrivateDecrypt_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  const std::string in = utils::Base64Decode(f.wrapped).first;
  unsigned char out[512];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.merchantKey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t len = sizeof out;
    EVP_PKEY_decrypt(ctx, out, &len, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PrivateDecrypt_OpenSSL)->Unit(benchmark::kMicrosecond);

// --- AES-ECB of 1 KiB ---------------------------------------------------

void BM_AesECBEncrypt1KiB_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(utils::AesECBEncrypt(f.aesText, f.aesKey));
  // Counts plaintext bytes, not the longer padded or Base64 output, so that the throughput of this
  // and the OpenSSL version can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesECBEncrypt1KiB_Toolkit);

// One-shot ECB with OpenSSL's own PKCS #7 padding, no Base64.
void BM_AesECBEncrypt1KiB_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  // The extra 16 bytes take the padding block: EVP_EncryptUpdate writes 1024 bytes and
  // EVP_EncryptFinal_ex puts the last 16 at out + n.
  unsigned char out[1024 + 16];
  const auto* key = reinterpret_cast<const unsigned char*>(f.aesKey.data());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr);
    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(f.aesText.data()), 1024);
    EVP_EncryptFinal_ex(ctx, out + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesECBEncrypt1KiB_OpenSSL);

void BM_AesECBDecrypt1KiB_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  const std::string ct = utils::AesECBEncrypt(f.aesText, f.aesKey).first;
  for (auto _ : state) benchmark::DoNotOptimize(utils::AesECBDecrypt(ct, f.aesKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesECBDecrypt1KiB_Toolkit);

void BM_AesECBDecrypt1KiB_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  const std::string ct = utils::Base64Decode(utils::AesECBEncrypt(f.aesText, f.aesKey).first).first;
  // EVP_DecryptUpdate may need the input length plus one block: 1040 + 16 = 1056. With padding on,
  // it holds back the last block, so 1040 bytes of ciphertext give n = 1024, and the final call
  // checks the padding and adds m = 0.
  unsigned char out[1024 + 32];
  const auto* key = reinterpret_cast<const unsigned char*>(f.aesKey.data());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex2(ctx, EVP_aes_128_ecb(), key, nullptr, nullptr);
    EVP_DecryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(ct.data()),
                      static_cast<int>(ct.size()));
    EVP_DecryptFinal_ex(ctx, out + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesECBDecrypt1KiB_OpenSSL);

// --- Base64 of 1 KiB -----------------------------------------------------

void BM_Base64Encode1KiB_Toolkit(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(utils::Base64Encode(f.aesText));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64Encode1KiB_Toolkit);

void BM_Base64Encode1KiB_OpenSSL(benchmark::State& state) {
  const Fixture& f = F();
  // 1024 bytes make 342 groups of three, the last one padded, so 1368 characters, and
  // EVP_EncodeBlock adds a terminating NUL: 1369 in all.
  unsigned char out[1400];
  for (auto _ : state) {
    EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(f.aesText.data()), 1024);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64Encode1KiB_OpenSSL);

void BM_Base64Decode1KiB_Toolkit(benchmark::State& state) {
  const std::string text = utils::Base64Encode(F().aesText);
  for (auto _ : state) benchmark::DoNotOptimize(utils::Base64Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64Decode1KiB_Toolkit);

void BM_Base64Decode1KiB_OpenSSL(benchmark::State& state) {
  const std::string text = utils::Base64Encode(F().aesText);
  // EVP_DecodeBlock does not drop the padding: 1368 characters give 342 * 3 = 1026 bytes, the last
  // two being zeros for the two = signs. The buffer has to hold those as well as the 1024 real
  // bytes.
  unsigned char out[1100];
  for (auto _ : state) {
    EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64Decode1KiB_OpenSSL);

// --- key-store loading ------------------------------------------------

// Arg 0: default format, 1: legacy format.
const std::string& StorePath(const benchmark::State& state) {
  // Both paths live in the static fixture, so the returned reference stays valid for the whole
  // run.
  return state.range(0) == 0 ? F().keys.merchantPfx : F().keys.merchantLegacyPfx;
}

void BM_LoadKeyStore_Toolkit(benchmark::State& state) {
  const std::string& path = StorePath(state);
  for (auto _ : state) benchmark::DoNotOptimize(utils::LoadKeyStore(path, F().keys.password));
}
BENCHMARK(BM_LoadKeyStore_Toolkit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// PKCS12_parse on the bytes already in memory.
void BM_LoadKeyStore_OpenSSL(benchmark::State& state) {
  const std::string bytes = base::ReadWholeFile(StorePath(state), 1 << 20).first;
  const std::string& password = F().keys.password;
  for (auto _ : state) {
    // d2i_PKCS12 moves this pointer past what it has parsed, so each round needs a new one; a
    // reused pointer would start the second round at the end of the data.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Hands back a key and a certificate that the caller owns, hence the two frees below. The null
    // last argument means that further certificates in the store are not returned.
    PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr);
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    X509_free(cert);
    PKCS12_free(p12);
  }
}
BENCHMARK(BM_LoadKeyStore_OpenSSL)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What each request pays for an unchanged key store: the file read, its
// SHA-256 with the password, and the held key. Arg 0: default format,
// 1: legacy format.
void BM_KeyStoreUnchanged_Toolkit(benchmark::State& state) {
  const std::string& path = StorePath(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::FreshKeys().KeyStore(path, F().keys.password));
}
BENCHMARK(BM_KeyStoreUnchanged_Toolkit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Last, since a thread context stays with the thread: the main benchmark
// thread keeps it for whatever runs after. Arg 0: the shared process context;
// 1: each thread with its own (InitCryptoThread).
void BM_SignThreads_Toolkit(benchmark::State& state) {
  // The body runs once on each of the four threads, so each one sets up its own context before its
  // timed loop begins.
  if (state.range(0) == 1) utils::InitCryptoThread();
  const Fixture& f = F();
  for (auto _ : state)
    benchmark::DoNotOptimize(utils::Sign(f.sha1Text, f.keys.merchantPfx, f.keys.password));
}
// Arg(0) has to stay ahead of Arg(1): in the other order the main thread would already hold its
// own context when the shared one is measured. Wall-clock time is used because time spent waiting
// for a lock does not show as CPU time.
BENCHMARK(BM_SignThreads_Toolkit)
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the fixture can be built first. Returning from
// here also destroys the static fixture, which frees the keys and removes the temporary directory.
int main(int argc, char** argv) {
  F();  // keys are made before any timing starts
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken out the flags it knows, so anything left after the program name
  // is a mistyped option, and the run stops before measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
