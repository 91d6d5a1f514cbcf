#pragma once

#include <QList>
#include <QSet>

#include <algorithm>

namespace qm {

// The set's members in ascending order: sets iterate in no order at all,
// and what goes on the wire from one should not change from run to run.
template <class T>
QList<T> sorted(const QSet<T>& set) {
  QList<T> list(set.begin(), set.end());
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace qm
