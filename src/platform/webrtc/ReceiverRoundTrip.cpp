/*
 * Adds the RRTR feedback parameter to video codecs in a session description. Both entry points go
 * through addWhere, which applies the shared conditions and asks a caller's predicate about the
 * payload type: the offer accepts every number, the answer those gathered from the offer
 * beforehand.
 */
#include "platform/webrtc/ReceiverRoundTrip.h"

#include <media/base/codec.h>
#include <media/base/media_constants.h>
#include <pc/session_description.h>

#include <functional>
#include <set>
#include <vector>

namespace qm {
namespace {

const cricket::FeedbackParam kRrtr(cricket::kRtcpFbParamRrtr, cricket::kParamValueEmpty);
const cricket::FeedbackParam kNack(cricket::kRtcpFbParamNack, cricket::kParamValueEmpty);

void addWhere(cricket::SessionDescription& description, const std::function<bool(int payloadType)>& wanted) {
  for (cricket::ContentInfo& content : description.contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    cricket::VideoContentDescription* video = media ? media->as_video() : nullptr;
    if (!video) continue;
    // The edits are made on a copy, so they take effect through set_codecs below. A codec that
    // already has the parameter is skipped, so a second pass adds no duplicate.
    std::vector<cricket::VideoCodec> codecs = video->codecs();
    for (cricket::VideoCodec& codec : codecs)
      if (codec.feedback_params.Has(kNack) && !codec.feedback_params.Has(kRrtr) && wanted(codec.id))
        codec.AddFeedbackParam(kRrtr);
    video->set_codecs(codecs);
  }
}

}  // namespace

void offerReceiverRoundTrip(cricket::SessionDescription& offer) {
  addWhere(offer, [](int) { return true; });
}

void answerReceiverRoundTrip(cricket::SessionDescription& answer, const cricket::SessionDescription& offer) {
  // Gathered across all video sections and matched by number: if the offer has RRTR on 96 but not
  // on 98, the answer can gain it on 96 alone.
  std::set<int> proposed;
  for (const cricket::ContentInfo& content : offer.contents()) {
    const cricket::MediaContentDescription* media = content.media_description();
    const cricket::VideoContentDescription* video = media ? media->as_video() : nullptr;
    if (!video) continue;
    for (const cricket::VideoCodec& codec : video->codecs())
      if (codec.feedback_params.Has(kRrtr)) proposed.insert(codec.id);
  }
  addWhere(answer, [&](int payloadType) { return proposed.count(payloadType) > 0; });
}

}  // namespace qm
