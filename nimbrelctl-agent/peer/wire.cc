/*
 * Maps peer frames to JSON text and back through compile-time tables. For each frame variant a
 * Schema specialisation gives its tag and a tuple of fields, and each field pairs a member with
 * the codec for its type. FrameUnion combines these tables, and the PeerFrame methods at the end
 * are thin calls into it, so a change of format is made in a table and not in a method. The
 * specialisations must be declared before anything instantiates FrameUnion, which is why the
 * namespace with the tables comes first. Nothing here keeps state between calls.
 */
#include "nimbrelctl-agent/peer/wire.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {

using namespace msg;
using agent::peer::Box;
using agent::peer::PeerFrame;
using F = PeerFrame;

namespace {

// A boxed value is written, read and shown as the value itself.
template <class C>
struct Boxed {
  using type = Box<typename C::type>;
  // A failed inner read returns before a Box is built, and its error moves on unchanged, so boxing
  // a field never alters the text a sender is answered with.
  static Read<type> read(const Value& v) {
    auto r = C::read(v);
    if (!r) return json::refuse(std::move(r.error()));
    return type(std::move(*r));
  }
  // Dereferences without a check: a Box holds a value unless it was moved from, so a frame whose
  // assignment or vitals were moved out must not be encoded or shown.
  static Value write(const type& x) { return C::write(*x); }
  static std::string debug(const type& x) { return C::debug(*x); }
};

using AddressC = NodeAddressC;
using VouchedC = Via<VouchedPeer, &read_vouched_peer>;
using VitalsC = NodeVitalsC;
using ControlReqC = Via<ControlReq, &read_control_req>;
using ControlRepC = Via<ControlRep, &read_control_rep>;
using AssignmentC = Via<agent::cluster::RankAssignment, &agent::cluster::read_rank_assignment>;
using ReplyC = Via<agent::cluster::PrepareReply, &agent::cluster::read_prepare_reply>;

}  // namespace

// The key that tells variants apart. A Commit with epoch "7" is written as
// {"type":"commit","epoch":"7"}.
template <>
struct Schema<F> {
  static constexpr std::string_view name = "PeerFrame", tag = "type";
};

// Everything after a hello's first four fields may be left out, also from
// the array form: older senders wrote fewer. A null `os` or `addresses` is
// still refused, while a null `version_max` or `vouched` means none.
template <>
struct Schema<F::Hello> {
  using V = F::Hello;
  static constexpr std::string_view camel = "Hello", wire = "hello";
  // Order matters here: in the array form a field is known by its position alone, so one inserted
  // in the middle would shift those after it. A new field goes at the end with
  // Presence::Defaulted, or hellos from senders that do not know it would be refused.
  static constexpr std::tuple fields{field<&V::version, U32>("version"),
                                     field<&V::name, Text>("name"),
                                     field<&V::can_launch, Bool>("can_launch"),
                                     field<&V::accelerator, Text>("accelerator"),
                                     field<&V::os, Text, Presence::Defaulted>("os"),
                                     field<&V::addresses, List<AddressC>, Presence::Defaulted>("addresses"),
                                     field<&V::version_max, Opt<U32>, Presence::Defaulted>("version_max"),
                                     field<&V::vouched, Opt<List<VouchedC>>, Presence::Defaulted>("vouched")};
};

// Has the same single field as PairAnswer, so only the tag tells the two apart.
template <>
struct Schema<F::PairStart> {
  static constexpr std::string_view camel = "PairStart", wire = "pair_start";
  static constexpr std::tuple fields{field<&F::PairStart::message, Text>("message")};
};
template <>
struct Schema<F::PairAnswer> {
  static constexpr std::string_view camel = "PairAnswer", wire = "pair_answer";
  static constexpr std::tuple fields{field<&F::PairAnswer::message, Text>("message")};
};
template <>
struct Schema<F::PairConfirm> {
  static constexpr std::string_view camel = "PairConfirm", wire = "pair_confirm";
  static constexpr std::tuple fields{field<&F::PairConfirm::mac, Text>("mac")};
};
template <>
struct Schema<F::PairRefused> {
  static constexpr std::string_view camel = "PairRefused", wire = "pair_refused";
  static constexpr std::tuple fields{field<&F::PairRefused::reason, Text>("reason")};
};
template <>
struct Schema<F::PairAccepted> {
  static constexpr std::string_view camel = "PairAccepted", wire = "pair_accepted";
  static constexpr std::tuple fields{field<&F::PairAccepted::public_key, Text>("public_key")};
};

template <>
struct Schema<F::PreviewRank> {
  static constexpr std::string_view camel = "PreviewRank", wire = "preview_rank";
  // The member is a Box, so its codec must be Boxed too; the assignment's own fields still sit
  // directly under "assignment", with no extra level.
  static constexpr std::tuple fields{field<&F::PreviewRank::assignment, Boxed<AssignmentC>>("assignment")};
};
template <>
struct Schema<F::RankPreviewed> {
  using V = F::RankPreviewed;
  static constexpr std::string_view camel = "RankPreviewed", wire = "rank_previewed";
  static constexpr std::tuple fields{field<&V::command, Text>("command"), field<&V::unmapped, List<Text>>("unmapped")};
};
template <>
struct Schema<F::RankRefused> {
  static constexpr std::string_view camel = "RankRefused", wire = "rank_refused";
  static constexpr std::tuple fields{field<&F::RankRefused::reason, Text>("reason")};
};
template <>
struct Schema<F::Prepare> {
  using V = F::Prepare;
  static constexpr std::string_view camel = "Prepare", wire = "prepare";
  // The assignment comes before the epoch here, while Prepared puts the epoch first. Aligning the
  // two would change the array form.
  static constexpr std::tuple fields{field<&V::assignment, Boxed<AssignmentC>>("assignment"),
                                     field<&V::epoch, Text>("epoch")};
};
template <>
struct Schema<F::Prepared> {
  using V = F::Prepared;
  static constexpr std::string_view camel = "Prepared", wire = "prepared";
  // Reading this frame successfully does not mean the rank was prepared: the reply may itself be a
  // refusal, which the receiver has to look for.
  static constexpr std::tuple fields{field<&V::epoch, Text>("epoch"), field<&V::reply, ReplyC>("reply")};
};
template <>
struct Schema<F::Commit> {
  static constexpr std::string_view camel = "Commit", wire = "commit";
  static constexpr std::tuple fields{field<&F::Commit::epoch, Text>("epoch")};
};
template <>
struct Schema<F::Committed> {
  using V = F::Committed;
  static constexpr std::string_view camel = "Committed", wire = "committed";
  static constexpr std::tuple fields{field<&V::epoch, Text>("epoch"), field<&V::container, Text>("container")};
};
// The place of a specialisation in this file has no effect. The order that counts is that of
// PeerFrame::Variant, where Aborted has index 13 and Abort 14.
template <>
struct Schema<F::Aborted> {
  static constexpr std::string_view camel = "Aborted", wire = "aborted";
  static constexpr std::tuple fields{field<&F::Aborted::epoch, Text>("epoch")};
};
template <>
struct Schema<F::Abort> {
  static constexpr std::string_view camel = "Abort", wire = "abort";
  static constexpr std::tuple fields{field<&F::Abort::epoch, Text>("epoch")};
};
template <>
struct Schema<F::IsRankAlive> {
  static constexpr std::string_view camel = "IsRankAlive", wire = "is_rank_alive";
  static constexpr std::tuple fields{field<&F::IsRankAlive::container, Text>("container")};
};
template <>
struct Schema<F::RankLiveness> {
  using V = F::RankLiveness;
  static constexpr std::string_view camel = "RankLiveness", wire = "rank_liveness";
  // Without Presence::Defaulted, a frame lacking "running" is refused instead of being read as a
  // rank that has stopped.
  static constexpr std::tuple fields{field<&V::container, Text>("container"), field<&V::running, Bool>("running")};
};
template <>
struct Schema<F::StopRank> {
  static constexpr std::string_view camel = "StopRank", wire = "stop_rank";
  static constexpr std::tuple fields{field<&F::StopRank::container, Text>("container")};
};
template <>
struct Schema<F::RankStopped> {
  static constexpr std::string_view camel = "RankStopped", wire = "rank_stopped";
  static constexpr std::tuple fields{field<&F::RankStopped::container, Text>("container")};
};

template <>
struct Schema<F::Vitals> {
  static constexpr std::string_view camel = "Vitals", wire = "vitals";
  // Tag and field share a word: {"type":"vitals","vitals":{...}}.
  static constexpr std::tuple fields{field<&F::Vitals::vitals, Boxed<VitalsC>>("vitals")};
};
template <>
struct Schema<F::ControlTo> {
  using V = F::ControlTo;
  static constexpr std::string_view camel = "ControlTo", wire = "control_to";
  // Uses the same request codec as Control, so a request has one form whether it is meant for the
  // receiver or for relaying.
  static constexpr std::tuple fields{field<&V::node, NodeIdC>("node"), field<&V::req, ControlReqC>("req")};
};
template <>
struct Schema<F::Control> {
  static constexpr std::string_view camel = "Control", wire = "control";
  static constexpr std::tuple fields{field<&F::Control::req, ControlReqC>("req")};
};
template <>
struct Schema<F::ControlReply> {
  static constexpr std::string_view camel = "ControlReply", wire = "control_reply";
  static constexpr std::tuple fields{field<&F::ControlReply::rep, ControlRepC>("rep")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::agent::peer {

namespace json = protocol::json;
using FrameUnion = protocol::json::codec::Union<PeerFrame>;

std::string PeerFrame::encode() const {
  std::string out;
  encode_to(out);
  return out;
}

// Builds the whole JSON value in memory first and only then turns it into text.
void PeerFrame::encode_to(std::string& out) const { json::write_to(out, FrameUnion::write(*this)); }

// The error is the JSON reader's own kind; json::to_error turns it into an Error where a caller
// needs one.
json::Read<PeerFrame> PeerFrame::decode(std::string_view body) { return FrameUnion::read_text(body); }

std::string PeerFrame::debug_text() const { return FrameUnion::debug(*this); }

// The variant's index picks the entry, so the tag list has to follow the order of
// PeerFrame::Variant: Hello is 0 and gives "hello", Prepare is 9 and gives "prepare".
std::string_view PeerFrame::tag() const { return FrameUnion::wire[value.index()]; }
std::string_view PeerFrame::variant_name() const { return FrameUnion::camel[value.index()]; }

}  // namespace nimbrel::agent::peer
