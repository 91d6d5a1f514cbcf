#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// The cryptographic primitives of the protocol, over OpenSSL 3. Keys, nonces,
// digests and signatures are raw bytes in QByteArray (never base64; see
// core/Base64.h for the text form). Every function is thread-safe and never
// throws or aborts: anything that can fail returns std::nullopt (or false),
// including wrong input sizes. Nothing here logs, so key material never
// reaches a log line.
//
//   auto sk  = qm::crypto::ed25519NewPrivateKey();          // 32 bytes
//   auto sig = qm::crypto::ed25519Sign(*sk, message);       // 64 bytes
//   bool ok  = qm::crypto::ed25519Verify(*qm::crypto::ed25519PublicKey(*sk), message, *sig);
namespace qm::crypto {

inline constexpr int kEd25519KeySize = 32;  // private (seed) and public
inline constexpr int kEd25519SignatureSize = 64;
inline constexpr int kX25519KeySize = 32;  // private, public and shared secret
inline constexpr int kSha256Size = 32;
inline constexpr int kChaChaPolyKeySize = 32;
inline constexpr int kChaChaPolyNonceSize = 12;
inline constexpr int kChaChaPolyTagSize = 16;

// --- Ed25519 (RFC 8032) ---------------------------------------------------

// A new random private key (the 32-byte seed).
std::optional<QByteArray> ed25519NewPrivateKey();
// The 32-byte public key of a 32-byte private key; none for any other size.
std::optional<QByteArray> ed25519PublicKey(const QByteArray& privateKey);
// The 64-byte signature of `message`; none when the key is not 32 bytes.
std::optional<QByteArray> ed25519Sign(const QByteArray& privateKey, const QByteArray& message);
// True only for a valid 64-byte signature of `message` under the 32-byte
// public key, and never under a key that ed25519PublicKeyIsSound refuses.
bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
// Whether a 32-byte public key can stand for one signer: false for the
// encodings of the eight points of small order (under those, one fixed
// signature checks against many statements, so anyone could sign as that
// key without a private key) and for any encoding that is not canonical (a
// y coordinate of p or more: a second name for a point).
bool ed25519PublicKeyIsSound(const QByteArray& publicKey);

// --- X25519 (RFC 7748) ----------------------------------------------------

// A new random private key (32 bytes).
std::optional<QByteArray> x25519NewPrivateKey();
// The 32-byte public key of a 32-byte private key.
std::optional<QByteArray> x25519PublicKey(const QByteArray& privateKey);
// The 32-byte shared secret of our private key and the peer's public key.
// None when either is not 32 bytes, or when the result would be all zeros
// (a low-order peer key, which would make the "secret" known to anyone).
std::optional<QByteArray> x25519SharedSecret(const QByteArray& privateKey, const QByteArray& peerPublicKey);

// --- Hashes and key derivation ----------------------------------------------

std::optional<QByteArray> sha256(const QByteArray& data);
// HMAC-SHA256 (RFC 2104); any key length, the empty key included.
std::optional<QByteArray> hmacSha256(const QByteArray& key, const QByteArray& data);
// HKDF-SHA256 (RFC 5869), extract and expand; `length` 1 to 8160 bytes.
// An empty salt means the RFC's default (32 zero bytes).
std::optional<QByteArray> hkdfSha256(const QByteArray& inputKey, const QByteArray& salt,
                                     const QByteArray& info, int length);
// PBKDF2 with HMAC-SHA256 (RFC 8018); `iterations` and `length` at least 1.
// Slow by design with real iteration counts: keep it off the main thread.
std::optional<QByteArray> pbkdf2HmacSha256(const QByteArray& password, const QByteArray& salt, int iterations,
                                           int length);

// --- ChaCha20-Poly1305 (RFC 8439) -------------------------------------------

// Encrypts `plaintext` under the 32-byte key and 12-byte nonce, authenticating
// `aad` too. Returns ciphertext followed by the 16-byte tag (plaintext size + 16).
// A nonce must never be used twice with one key.
std::optional<QByteArray> chachaPolySeal(const QByteArray& key, const QByteArray& nonce,
                                         const QByteArray& plaintext, const QByteArray& aad = {});
// The reverse of chachaPolySeal: takes ciphertext followed by the tag. None when
// the tag does not match (any changed byte of key, nonce, ciphertext, tag or
// aad), or when sizes are wrong (fewer than 16 bytes in).
std::optional<QByteArray> chachaPolyOpen(const QByteArray& key, const QByteArray& nonce,
                                         const QByteArray& ciphertextAndTag, const QByteArray& aad = {});

// --- Randomness and comparison ----------------------------------------------

// `count` bytes from the system's cryptographically secure generator (0 gives empty).
std::optional<QByteArray> randomBytes(int count);
// A uniformly distributed 32-bit value from the same generator.
std::optional<quint32> randomUInt32();
// Equality without an early exit on the first differing byte. Different
// lengths give false at once (the length is not secret); two empty arrays are equal.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

// --- Threads ----------------------------------------------------------------

// Frees what OpenSSL keeps for the calling thread (its error queue, its
// random generators); a later call on the thread sets them up again. Work
// that used any function here on a thread it only borrows (a pool's) calls
// it before the thread goes back: a pool thread may still be ending when the
// program exits, and OpenSSL's state for it would then be freed at the same
// moment as OpenSSL's own cleanup at exit frees everything (twice, or never).
void releaseThreadState();

}  // namespace qm::crypto
