#pragma once

// Where a press spent its time: the stage marks both agents write
// (core/StageTrace.h, QUILLOMERE_STAGE_TRACE) matched to the presses of
// InputToPhoton.h, each stage timed from the one before.

#include "InputToPhoton.h"

#include "core/StageTrace.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bench {

struct StageMark {
  double ms;  // on the system's monotonic clock
  QByteArray stage;
};

// The marks of the trace files `paths`, in time order.
inline std::vector<StageMark> readStageMarks(const QStringList& paths) {
  std::vector<StageMark> out;
  for (const QString& path : paths) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : f.readAll().split('\n')) {
      const QList<QByteArray> parts = line.split(' ');
      if (parts.size() >= 2) out.push_back({parts[1].toDouble() / 1000.0, parts[0]});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const StageMark& a, const StageMark& b) { return a.ms < b.ms; });
  return out;
}

// A press's road through the agents, after its sending; a stage is ended by
// the first of its marks (either of two) after the stage before, and the
// road ends when the viewer's probe saw the change in a decoded frame.
struct PressStage {
  const char* name;
  stageTrace::Stage mark;
  std::optional<stageTrace::Stage> orMark = {};
};

inline const std::vector<PressStage>& pressStages() {
  namespace st = stageTrace;
  static const std::vector<PressStage> stages = {
      {"host", st::kHostInputReceived},  // the host's session took the message
      {"injected", st::kHostKeyInjected, st::kHostButtonInjected},  // its X server took the key or button
      {"read", st::kHostScreenRead},            // the host's capture began reading the screen
      {"captured", st::kHostFrameCaptured},     // the picture was read and converted
      {"encoding", st::kHostEncodeStart},       // its encode began
      {"encoded", st::kHostFrameEncoded},       // and ended
      {"received", st::kFrameFirstPacket},      // the viewer's stack took the frame's first packet
      {"complete", st::kFrameLastPacket},       // and its last
      {"decoding", st::kFrameDecodeStart},      // the viewer's decoder began on it
      {"decoded", st::kFrameDecoded},           // and handed it on
  };
  return stages;
}

// Each stage's time from the one before (ms), and last the time from the
// last stage to the change seen; a stage not marked is empty (the next is
// then timed from the last one marked). `after`: where the press before was
// seen, before which no mark is taken.
inline std::vector<std::optional<double>> stagesOf(const Press& press, const std::vector<StageMark>& marks,
                                                   double after) {
  // A program's mark can come a hair before the time another one took for
  // the stage before.
  constexpr double kSlackMs = 3;
  std::vector<std::optional<double>> out;
  double last = press.sentMs;
  auto first = [&](const PressStage& s, double from) -> std::optional<double> {
    for (const StageMark& m : marks)
      if (m.ms >= from && m.ms <= press.seenMs &&
          (m.stage == s.mark.name || (s.orMark && m.stage == s.orMark->name)))
        return m.ms;
    return std::nullopt;
  };
  for (const PressStage& s : pressStages()) {
    std::optional<double> at = first(s, last);
    if (!at) at = first(s, std::max(after, last - kSlackMs));
    out.push_back(at ? std::optional<double>(std::max(0.0, *at - last)) : std::nullopt);
    if (at) last = std::max(last, *at);
  }
  out.push_back(press.seenMs - last);
  return out;
}

// "host 21.3, injected 0.4, …, seen 1.2": a press's stages as stagesOf()
// gives them.
inline std::string describeStages(const std::vector<std::optional<double>>& stages) {
  std::string out;
  const auto& names = pressStages();
  for (size_t i = 0; i < stages.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += i < names.size() ? names[i].name : "seen";
    char value[32];
    if (stages[i])
      std::snprintf(value, sizeof value, " %.1f", *stages[i]);
    else
      std::snprintf(value, sizeof value, " -");
    out += value;
  }
  return out;
}

}  // namespace qm::bench
