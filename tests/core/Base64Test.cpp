#include "core/Base64.h"

#include <gtest/gtest.h>

namespace qm::base64 {
namespace {

TEST(Base64, PublishedVectorsBothWays) {
  // RFC 4648 section 10.
  const std::pair<QByteArray, QString> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text.toStdString();
    EXPECT_EQ(decode(text.toLatin1()), bytes) << text.toStdString();
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  QByteArray all;
  for (int i = 0; i < 256; ++i) all.append(char(i));
  for (int cut = 0; cut < 3; ++cut) {
    const QByteArray bytes = all.left(all.size() - cut);
    const QString text = encode(bytes);
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(decode(text), bytes);
  }
}

TEST(Base64, RejectsEverythingButTheExactEncoding) {
  const QString rejected[] = {
      "Zg",                              // padding missing
      "Zg=",                             // padding short
      "Zg===",                           // padding long
      "Zm9vYg",                          // length not a multiple of 4
      "Z===",                            // one character cannot hold a byte
      "====",                            //
      "=Zg=",                            // "=" before the end
      "Zg==Zg==",                        // padding in the middle
      "Zm=v",                            //
      "Zm9v\n",                          // line break
      "Zm9v\r\n",                        //
      " Zm9v",                           // space
      "Zm 9v",                           //
      "Zm9v\t",                          // tab
      "Zm-v",                            // URL-safe alphabet
      "Zm_v",                            //
      "Zm9.",                            //
      "Zh==",                            // unused bits set: would be a second text for "f"
      "Zm9=",                            // ... for "fo"
      QString::fromUtf8("Zm9\xc3\xa9"),  // a letter outside ASCII
      QString(QChar(0)) + "Zm9",         // NUL
  };
  for (const QString& text : rejected) {
    EXPECT_EQ(decode(text), std::nullopt) << text.toStdString();
    EXPECT_EQ(decode(QByteArrayView(text.toUtf8())), std::nullopt) << text.toStdString();
  }
  // A Latin-1 byte that happens to equal a UTF-16 code of no letter at all.
  EXPECT_EQ(decode(QByteArrayView("Zm9\xff")), std::nullopt);
}

}  // namespace
}  // namespace qm::base64
