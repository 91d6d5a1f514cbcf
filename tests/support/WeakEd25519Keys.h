#pragma once

// Ed25519 public keys that stand for no one: the eight points of small order
// and encodings that are not canonical. Under each, a signature made without
// any private key passes OpenSSL's own check for many statements; forge()
// finds one, so a test can show that such a key is refused although its
// signature "verifies".

#include <QByteArray>
#include <QString>

#include <openssl/evp.h>

#include <optional>
#include <vector>

namespace qm::test {

struct WeakEd25519Key {
  const char* what;
  QByteArray key;
};

inline const std::vector<WeakEd25519Key>& weakEd25519Keys() {
  static const std::vector<WeakEd25519Key> keys = {
      {"neutral point",
       QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order 2", QByteArray::fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"order 4", QByteArray::fromHex("0000000000000000000000000000000000000000000000000000000000000000")},
      {"order 4, x negative",
       QByteArray::fromHex("0000000000000000000000000000000000000000000000000000000000000080")},
      {"order 8", QByteArray::fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"order 8, x negative",
       QByteArray::fromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85")},
      {"order 8, other y",
       QByteArray::fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")},
      {"order 8, other y, x negative",
       QByteArray::fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa")},
      {"neutral point, sign bit set",
       QByteArray::fromHex("0100000000000000000000000000000000000000000000000000000000000080")},
      {"y = p + 1 (neutral point)",
       QByteArray::fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p (order 4)",
       QByteArray::fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p + 1, sign bit set",
       QByteArray::fromHex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
  };
  return keys;
}

// Whether OpenSSL alone, without any check of the key, takes `signature`.
inline bool opensslAccepts(const QByteArray& key, const QByteArray& message, const QByteArray& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()));
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                       size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
                       size_t(message.size())) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// A signature of `message` under a weak key that OpenSSL accepts, made of a
// small-order point R and S = 0 (R = -[k]A then holds for one of the eight
// R); none for some statements, as OpenSSL turns down some encodings of R.
inline std::optional<QByteArray> forge(const QByteArray& key, const QByteArray& message) {
  for (int i = 0; i < 8; ++i) {
    const QByteArray signature = weakEd25519Keys()[size_t(i)].key + QByteArray(32, '\0');
    if (opensslAccepts(key, message, signature)) return signature;
  }
  return std::nullopt;
}

}  // namespace qm::test
