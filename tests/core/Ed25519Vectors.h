#pragma once

// The Ed25519 vectors of RFC 8032 section 7.1 (tests 1 and 2), shared by the
// tests of the primitives and of the device identity.

#include <QByteArray>

namespace qm::test {

struct Ed25519Vector {
  QByteArray privateKey;
  QByteArray publicKey;
  QByteArray message;
  QByteArray signature;
};

inline const Ed25519Vector kEd25519Vectors[] = {
    {QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
     QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), QByteArray(),
     QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
    {QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
     QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"),
     QByteArray("\x72"),
     QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
};

}  // namespace qm::test
