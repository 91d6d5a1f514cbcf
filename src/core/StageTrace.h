#pragma once

#include <QtGlobal>

#include <string_view>

// Times of the stages a key press or a picture passes through, for the
// benchmarks: when the environment variable QUILLOMERE_STAGE_TRACE names a
// file, each mark appends one line "<stage> <monotonic microseconds> <id>"
// to it (the system's monotonic clock, so the marks of the host and the
// viewer and the benchmark's own times compare directly). Without it a mark
// is one test of a flag. Any thread.
//
//   qm::stageTrace::mark(qm::stageTrace::kFrameDecoded, serial);
namespace qm::stageTrace {

// A stage, by the name its lines carry. Every stage is one of the list
// below, which the benchmarks read the lines by.
struct Stage {
  const char* name;
  friend constexpr bool operator==(Stage a, Stage b) { return std::string_view(a.name) == b.name; }
};

// A connection: the viewer's click and request, the host's answer and
// session, the peer link's offer, answer, candidates and ICE.
inline constexpr Stage kConnectClicked{"connect_clicked"};
inline constexpr Stage kConnectSent{"connect_sent"};
inline constexpr Stage kSessionWindowShown{"session_window_shown"};
inline constexpr Stage kHostAcceptSent{"host_accept_sent"};
inline constexpr Stage kViewerAccepted{"viewer_accepted"};
inline constexpr Stage kHostSessionIce{"host_session_ice"};
inline constexpr Stage kHostMediaStart{"host_media_start"};
inline constexpr Stage kHostSessionStart{"host_session_start"};
inline constexpr Stage kOfferSent{"offer_sent"};
inline constexpr Stage kOfferReceived{"offer_received"};
inline constexpr Stage kViewerVideoTrack{"viewer_video_track"};
inline constexpr Stage kAnswerSent{"answer_sent"};
inline constexpr Stage kAnswerReceived{"answer_received"};
inline constexpr Stage kCandidateSent{"candidate_sent"};
inline constexpr Stage kCandidateReceived{"candidate_received"};
inline constexpr Stage kIceChecking{"ice_checking"};
inline constexpr Stage kIceConnected{"ice_connected"};
inline constexpr Stage kLinkConnected{"link_connected"};
// The host's picture: capture, encoder and encoding.
inline constexpr Stage kHostCaptureStarted{"host_capture_started"};
inline constexpr Stage kHostEncoderCreated{"host_encoder_created"};
inline constexpr Stage kHostVideoSendReady{"host_video_send_ready"};
inline constexpr Stage kHostFrameRepeated{"host_frame_repeated"};
inline constexpr Stage kHostScreenRead{"host_screen_read"};
inline constexpr Stage kHostFrameCaptured{"host_frame_captured"};
inline constexpr Stage kHostEncodeStart{"host_encode_start"};
inline constexpr Stage kHostFrameEncoded{"host_frame_encoded"};  // id: the encoded size in bytes
// The viewer's picture: packets, decoding, conversion and painting.
inline constexpr Stage kFrameFirstPacket{"frame_first_packet"};  // id: the frame's packets
inline constexpr Stage kFrameLastPacket{"frame_last_packet"};
inline constexpr Stage kFrameDecodeStart{"frame_decode_start"};
inline constexpr Stage kFrameDecoded{"frame_decoded"};
inline constexpr Stage kFrameConverted{"frame_converted"};  // id: the frame's serial
inline constexpr Stage kFramePainted{"frame_painted"};      // id: the frame's serial
inline constexpr Stage kFrameFlushed{"frame_flushed"};      // id: the frame's serial
// A key press: the viewer's window, its sending, the host's receipt (of a
// key or a button) and injection; a click's press injected.
inline constexpr Stage kKeyEvent{"key_event"};
inline constexpr Stage kInputSent{"input_sent"};
inline constexpr Stage kHostInputReceived{"host_input_received"};
inline constexpr Stage kHostKeyInjected{"host_key_injected"};
inline constexpr Stage kHostButtonInjected{"host_button_injected"};

bool enabled();
void mark(Stage stage, quint64 id = 0);
// A mark taken earlier by someone else on the same clock (microseconds).
void markAt(Stage stage, qint64 monotonicUs, quint64 id = 0);

}  // namespace qm::stageTrace
