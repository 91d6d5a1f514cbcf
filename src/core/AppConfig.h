#pragma once

#include <QString>

namespace qm {

// The application identifier: names the key-store service, the log
// identifier and the work queues. QUILLOMERE_APP_ID overrides the default,
// which lets two instances on one machine keep apart.
QString applicationId();

inline constexpr const char* kDefaultApplicationId = "org.quillomere.Quillomere";

}  // namespace qm
