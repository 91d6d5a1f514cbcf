#include "platform/desktop/DesktopEntryText.h"

#include <algorithm>

namespace qm::desktop {

namespace {

// Characters that make an Exec argument need quotes.
bool reserved(QChar c) {
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  return kReserved.contains(c);
}

// One argument of an Exec line, before the value's own escapes.
QString quoteArgument(const QString& arg) {
  QString out;
  const bool quote = arg.isEmpty() || std::any_of(arg.begin(), arg.end(), reserved);
  if (quote) {
    out += u'"';
    for (QChar c : arg) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
      out += c;
    }
    out += u'"';
  } else {
    out = arg;
  }
  // A lone "%" would start a field code.
  out.replace(u'%', QStringLiteral("%%"));
  return out;
}

}  // namespace

QString escapeString(const QString& value) {
  QString out;
  out.reserve(value.size());
  for (const QChar c : value) {
    switch (c.unicode()) {
      case u'\\':
        out += QStringLiteral("\\\\");
        break;
      case u'\n':
        out += QStringLiteral("\\n");
        break;
      case u'\t':
        out += QStringLiteral("\\t");
        break;
      case u'\r':
        out += QStringLiteral("\\r");
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<QString> execValue(const QStringList& argv) {
  QStringList words;
  for (int i = 0; i < argv.size(); ++i) {
    for (QChar c : argv[i])
      if ((c.unicode() < 0x20 && c != u'\n' && c != u'\t' && c != u'\r') || c.unicode() == 0x7f)
        return std::nullopt;
    if (i == 0 && argv[i].contains(u'%')) words << QStringLiteral("/usr/bin/env");
    words << quoteArgument(argv[i]);
  }
  // The escapes of a string value come last: a reader undoes them first.
  return escapeString(words.join(u' '));
}

}  // namespace qm::desktop
