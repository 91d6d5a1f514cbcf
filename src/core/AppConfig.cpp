/*
 * Settles the application identifier on the first call and keeps it, so later environment changes
 * are ignored.
 */
#include "core/AppConfig.h"

#include <QByteArray>
#include <QtGlobal>

namespace qm {

QString applicationId() {
  static const QString id = [] {
    const QByteArray env = qgetenv("QUILLOMERE_APP_ID");
    return env.isEmpty() ? QString::fromLatin1(kDefaultApplicationId) : QString::fromUtf8(env);
  }();
  return id;
}

}  // namespace qm
