/*
 * Offers signatures, key agreement, hashing, key derivation, authenticated encryption and random
 * bytes as plain functions over raw QByteArrays, all carried out by OpenSSL. Each OpenSSL object
 * is created for a single call and freed by its owning handle, so nothing is carried from one call
 * to the next apart from OpenSSL's own per-thread state, which releaseThreadState gives up.
 * Failure comes back as an empty optional or false without a reason, so a key of the wrong length
 * looks the same as an error inside the library. New private keys, like all other random values
 * here, come from randomBytes.
 */
#include "core/Crypto.h"

#include "core/Deleter.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace qm::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;

// OpenSSL reports failures on a per-thread error queue. Whatever a call here
// leaves there is removed again, so a failed verification cannot confuse a
// later TLS call on the same thread that inspects the queue.
class ErrorScope {
 public:
  // Errors queued before the mark stay; only those added after it are popped. Declare the scope
  // ahead of the OpenSSL handles: locals are destroyed in reverse order, so it then ends last and
  // also removes anything queued while they are freed.
  ErrorScope() { ERR_set_mark(); }
  ~ErrorScope() { ERR_pop_to_mark(); }
  // A copy would pop a second time and could take away errors that belong to the caller.
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

const unsigned char* bytes(const QByteArray& a) {
  return reinterpret_cast<const unsigned char*>(a.constData());
}
// The non-const data() detaches first, so writing through this pointer does not change other
// QByteArrays that shared the same storage. The pointer holds only until the array is resized or
// destroyed.
unsigned char* bytes(QByteArray& a) {
  return reinterpret_cast<unsigned char*>(a.data());
}

// A wrong length and a refusal by OpenSSL both give a null handle, so callers need a single test.
PKey privateKey(int type, const QByteArray& raw, int size) {
  if (raw.size() != size) return nullptr;
  return PKey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), raw.size()));
}

PKey publicKey(int type, const QByteArray& raw, int size) {
  if (raw.size() != size) return nullptr;
  return PKey(EVP_PKEY_new_raw_public_key(type, nullptr, bytes(raw), raw.size()));
}

// The raw public key of a raw private key of this type.
std::optional<QByteArray> publicKeyOf(int type, const QByteArray& rawPrivate, int size) {
  ErrorScope errors;
  const PKey key = privateKey(type, rawPrivate, size);
  if (!key) return std::nullopt;
  QByteArray out(size, '\0');
  // Goes in as the room available and comes back as the number of bytes written, which is why it
  // is compared with the expected size afterwards. ed25519Sign and x25519SharedSecret use their
  // lengths the same way.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes(out), &len) != 1 || len != size_t(size))
    return std::nullopt;
  return out;
}

}  // namespace

// An Ed25519 private key is a seed that the algorithm hashes and adjusts itself, so random bytes
// need no shaping.
std::optional<QByteArray> ed25519NewPrivateKey() {
  return randomBytes(kEd25519KeySize);
}

std::optional<QByteArray> ed25519PublicKey(const QByteArray& privateKey) {
  return publicKeyOf(EVP_PKEY_ED25519, privateKey, kEd25519KeySize);
}

// Ed25519 is deterministic: the same key and message always give the same signature, and no
// randomness is drawn. It is also one-shot, so the whole message has to be in memory.
std::optional<QByteArray> ed25519Sign(const QByteArray& privateKey, const QByteArray& message) {
  ErrorScope errors;
  // Qualified because the parameter of the same name hides the helper function.
  const PKey key = crypto::privateKey(EVP_PKEY_ED25519, privateKey, kEd25519KeySize);
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return std::nullopt;
  // Ed25519 hashes internally: no digest is named.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  QByteArray signature(kEd25519SignatureSize, '\0');
  size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), bytes(signature), &len, bytes(message), message.size()) != 1 ||
      len != size_t(kEd25519SignatureSize))
    return std::nullopt;
  return signature;
}

// Accepts a key only if it has the right length, its y is fully reduced and it is not a
// small-order point, under which one signature can hold for many messages. Whether y belongs to a
// point on the curve at all is not decided here.
bool ed25519PublicKeyIsSound(const QByteArray& publicKey) {
  if (publicKey.size() != kEd25519KeySize) return false;
  // The low 255 bits are y, little-endian; the top bit is the sign of x.
  QByteArray y = publicKey;
  // Dropping the sign of x lets one table entry stand for both points with that y: a last byte of
  // ff becomes 7f and then matches the entry for p - 1.
  y[kEd25519KeySize - 1] = char(uchar(y[kEd25519KeySize - 1]) & 0x7f);
  // y >= p = 2^255 - 19: bytes ed..ff, then thirty ff, then 7f.
  const bool atLeastP = uchar(y[0]) >= 0xed && uchar(y[kEd25519KeySize - 1]) == 0x7f &&
                        std::all_of(y.cbegin() + 1, y.cend() - 1, [](char c) { return uchar(c) == 0xff; });
  // p itself (ed, then ff, then 7f) is refused as a second spelling of 0. p - 1 starts with ec, so
  // it gets past this test and is caught by the table.
  if (atLeastP) return false;
  // The y coordinates of the small-order points (each with either sign of x):
  // 1 (the neutral point), p - 1 (order 2), 0 (order 4) and the two of order 8.
  static const QByteArray smallOrder[] = {
      QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000000"),
      QByteArray::fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      QByteArray(kEd25519KeySize, '\0'),
      QByteArray::fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      QByteArray::fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
  };
  // Each y has just one spelling left at this point, so comparing bytes is enough. Public keys are
  // not secret, so the search may stop early.
  return std::none_of(std::begin(smallOrder), std::end(smallOrder),
                      [&](const QByteArray& s) { return s == y; });
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  // OpenSSL checks signatures under such keys like any other.
  if (!ed25519PublicKeyIsSound(publicKey)) return false;
  ErrorScope errors;
  const PKey key = crypto::publicKey(EVP_PKEY_ED25519, publicKey, kEd25519KeySize);
  const MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors. Testing
  // for anything but zero would let an error pass as a valid signature.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

// X25519 fixes the special bits of the scalar each time it is used, so the random bytes are kept
// as they are.
std::optional<QByteArray> x25519NewPrivateKey() {
  return randomBytes(kX25519KeySize);
}

std::optional<QByteArray> x25519PublicKey(const QByteArray& privateKey) {
  return publicKeyOf(EVP_PKEY_X25519, privateKey, kX25519KeySize);
}

// Both sides reach the same bytes, each from its own private key and the other's public key. The
// result is a curve coordinate rather than a uniform key, so derive keys from it, for instance
// with hkdfSha256.
std::optional<QByteArray> x25519SharedSecret(const QByteArray& privateKey, const QByteArray& peerPublicKey) {
  ErrorScope errors;
  const PKey own = crypto::privateKey(EVP_PKEY_X25519, privateKey, kX25519KeySize);
  const PKey peer = crypto::publicKey(EVP_PKEY_X25519, peerPublicKey, kX25519KeySize);
  if (!own || !peer) return std::nullopt;
  const PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The order matters: the context already holds our own key, derivation must be initialised next,
  // and only then can the peer key be set.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  QByteArray secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  if (EVP_PKEY_derive(ctx.get(), bytes(secret), &len) != 1 || len != size_t(kX25519KeySize))
    return std::nullopt;
  // OpenSSL already refuses an all-zero result; checked again so that this
  // guarantee does not rest on one library version.
  unsigned char any = 0;
  // Gathers all bytes without stopping early, so the time taken does not depend on where the
  // secret has its first non-zero byte.
  for (char c : secret) any |= static_cast<unsigned char>(c);
  if (any == 0) return std::nullopt;
  return secret;
}

std::optional<QByteArray> sha256(const QByteArray& data) {
  ErrorScope errors;
  QByteArray digest(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(bytes(data), data.size(), bytes(digest), &len, EVP_sha256(), nullptr) != 1 ||
      len != unsigned(kSha256Size))
    return std::nullopt;
  return digest;
}

std::optional<QByteArray> hmacSha256(const QByteArray& key, const QByteArray& data) {
  ErrorScope errors;
  const Mac mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return std::nullopt;
  const MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  // A writable array because the parameter constructor takes a char pointer. The parameter only
  // points at it, so it must live until EVP_MAC_init has run; the length 0 makes OpenSSL measure
  // the string.
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  // An empty QByteArray may have no storage; HMAC needs a non-null key pointer.
  static const unsigned char kNoKey = 0;
  const unsigned char* keyBytes = key.isEmpty() ? &kNoKey : bytes(key);
  if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1) return std::nullopt;
  if (EVP_MAC_update(ctx.get(), bytes(data), data.size()) != 1) return std::nullopt;
  QByteArray out(kSha256Size, '\0');
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), bytes(out), &len, out.size()) != 1 || len != size_t(kSha256Size))
    return std::nullopt;
  return out;
}

std::optional<QByteArray> hkdfSha256(const QByteArray& inputKey, const QByteArray& salt,
                                     const QByteArray& info, int length) {
  // HKDF numbers its output blocks with one byte, so 255 blocks are the most it can give: 255 * 32
  // = 8160 bytes. A request for 8161 returns none.
  if (length < 1 || length > 255 * kSha256Size) return std::nullopt;
  ErrorScope errors;
  const Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return std::nullopt;
  const KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  // OSSL_PARAM wants mutable pointers but only reads through them.
  auto octets = [](const char* name, const QByteArray& a) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(a.constData()), a.size());
  };
  // Room for digest, key, salt, info and the end marker. With salt and info both given the marker
  // lands in slot 4, the last one; with both empty it lands in slot 2. A further parameter needs a
  // larger array.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, inputKey);
  // Left out when empty: HKDF then uses a zero salt of hash length, which is
  // what an empty salt means (HMAC pads short keys with zeros).
  if (!salt.isEmpty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.isEmpty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  QByteArray out(length, '\0');
  // No mode is set, so OpenSSL runs both HKDF steps, extract and then expand.
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) return std::nullopt;
  return out;
}

// The work grows with the iterations and with each 32-byte block of output, so a length of 33
// costs twice as much as 32. The calling thread is busy until it is done.
std::optional<QByteArray> pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations,
                                           int length) {
  if (iterations < 1 || length < 1) return std::nullopt;
  ErrorScope errors;
  QByteArray out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), iterations,
                        EVP_sha256(), out.size(), bytes(out)) != 1)
    return std::nullopt;
  return out;
}

namespace {

// One AEAD pass: encrypts (seal) or decrypts-and-checks (open). `input` is the
// plaintext when sealing, the ciphertext without tag when opening.
std::optional<QByteArray> chachaPoly(bool seal, const QByteArray& key, const QByteArray& nonce,
                                     const QByteArray& input, const QByteArray& aad, QByteArray* tag) {
  if (key.size() != kChaChaPolyKeySize || nonce.size() != kChaChaPolyNonceSize) return std::nullopt;
  ErrorScope errors;
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const int enc = seal ? 1 : 0;
  // 12 bytes is the cipher's default nonce length, so no length control is needed.
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce), enc) != 1)
    return std::nullopt;
  int len = 0;
  // A null output marks these bytes as associated data: they are covered by the tag but not
  // encrypted, and they must go in before the text. Opening needs exactly the same bytes as
  // sealing.
  if (!aad.isEmpty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(aad), aad.size()) != 1)
    return std::nullopt;
  QByteArray out(input.size(), '\0');
  int total = 0;
  if (!input.isEmpty()) {
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &len, bytes(input), input.size()) != 1) return std::nullopt;
    total = len;
  }
  // The expected tag has to be in place before the final call, which compares it.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaChaPolyTagSize, tag->data()) != 1)
    return std::nullopt;
  // For opening, this is where the tag is checked.
  unsigned char rest[16];
  // A stream cipher has nothing left to output here, so `rest` is only a valid place to point at
  // and `len` must be 0. On a tag mismatch the function leaves without returning `out`, so
  // unverified plaintext does not reach the caller.
  if (EVP_CipherFinal_ex(ctx.get(), rest, &len) != 1 || len != 0) return std::nullopt;
  if (total != out.size()) return std::nullopt;
  // The tag exists only once the final call has finished.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaChaPolyTagSize, tag->data()) != 1)
    return std::nullopt;
  return out;
}

}  // namespace

// The result is the ciphertext followed by the 16-byte tag, so 5 bytes of plaintext give 21. The
// caller must not use a nonce twice with the same key; that is not checked here.
std::optional<QByteArray> chachaPolySeal(const QByteArray& key, const QByteArray& nonce,
                                         const QByteArray& plaintext, const QByteArray& aad) {
  QByteArray tag(kChaChaPolyTagSize, '\0');
  std::optional<QByteArray> ciphertext = chachaPoly(true, key, nonce, plaintext, aad, &tag);
  if (!ciphertext) return std::nullopt;
  return *ciphertext + tag;
}

std::optional<QByteArray> chachaPolyOpen(const QByteArray& key, const QByteArray& nonce,
                                         const QByteArray& ciphertextAndTag, const QByteArray& aad) {
  // Input of exactly the tag's length is valid: it is a sealed empty text and opens to an empty
  // array, which is distinct from the empty optional of a failure.
  if (ciphertextAndTag.size() < kChaChaPolyTagSize) return std::nullopt;
  const qsizetype textSize = ciphertextAndTag.size() - kChaChaPolyTagSize;
  QByteArray tag = ciphertextAndTag.mid(textSize);
  return chachaPoly(false, key, nonce, ciphertextAndTag.left(textSize), aad, &tag);
}

std::optional<QByteArray> randomBytes(int count) {
  if (count < 0) return std::nullopt;
  // Asking for no bytes succeeds with an empty array, while a negative count fails.
  if (count == 0) return QByteArray();
  ErrorScope errors;
  QByteArray out(count, '\0');
  if (RAND_bytes(bytes(out), count) != 1) return std::nullopt;
  return out;
}

std::optional<quint32> randomUInt32() {
  const std::optional<QByteArray> raw = randomBytes(4);
  if (!raw) return std::nullopt;
  quint32 value = 0;
  // The first byte ends up highest: 01 02 03 04 gives 0x01020304. Without the cast, a negative
  // char such as ff would be sign-extended and overwrite the bytes already gathered.
  for (char c : *raw) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
  // Different lengths return at once, so the time can reveal the length but not the contents.
  if (a.size() != b.size()) return false;
  if (a.isEmpty()) return true;
  return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// Acts on the calling thread alone, so call it from the thread that is ending, after its last use
// of OpenSSL.
void releaseThreadState() {
  OPENSSL_thread_stop();
}

}  // namespace qm::crypto
