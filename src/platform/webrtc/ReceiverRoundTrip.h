#pragma once

// The viewer receives video and sends none, so the stack has no round trip of
// its own there: reports about what it receives do not come back timed. Its
// NACKs then repeat at the stack's assumed 100 ms, so a lost packet whose
// first NACK or resend was lost too waits 100 ms more, however short the
// line. The RTCP receiver reference time reports (RFC 3611, "rrtr" feedback)
// let a receive-only side measure the round trip; the stack asks for them on
// a receive stream whose negotiated codec carries that feedback.
//
// Both sides add the feedback to their own video codecs that use NACK: the
// offer proposes it, the answer keeps it only where the offer had it, so an
// offer without it gets the answer it always got.

namespace cricket {
class SessionDescription;
}

namespace qm {

// Proposes the reports for every video codec of `offer` that uses NACK.
void offerReceiverRoundTrip(cricket::SessionDescription& offer);

// Accepts them for every video codec of `answer` that uses NACK and whose
// payload type the offer proposed them for.
void answerReceiverRoundTrip(cricket::SessionDescription& answer, const cricket::SessionDescription& offer);

}  // namespace qm
