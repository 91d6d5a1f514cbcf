#include "core/Settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Settings, BooleansSurviveAReopenAndOtherValuesReadAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.conf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nyes=yes\nzero=0\none=1\nlist=a, b\nempty=\nupper=True\nt=true\nf=false\n");
  }
  Settings s(path);
  const std::vector<std::pair<QString, std::optional<bool>>> cases{{"missing", std::nullopt},
                                                                   {"yes", std::nullopt},
                                                                   {"zero", std::nullopt},
                                                                   {"one", std::nullopt},
                                                                   {"list", std::nullopt},
                                                                   {"empty", std::nullopt},
                                                                   {"upper", std::nullopt},
                                                                   {"t", true},
                                                                   {"f", false}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(s.boolValue(key), expected) << key.toStdString();

  s.setBool("keepAwake", false);
  EXPECT_EQ(s.boolValue("keepAwake"), false);
  s.sync();
  Settings reopened(path);
  EXPECT_EQ(reopened.boolValue("keepAwake"), false);
}

}  // namespace
}  // namespace qm
