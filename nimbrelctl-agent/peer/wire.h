#pragma once
// PeerFrame: the one message type of the peer channel. Whatever two machines
// say to each other over a peer link, agent or command line, is a sequence
// of these, each the compact JSON text of one frame (framing: framing.h).
//
// The order of the variants and of each variant's fields is part of the
// format: it is the order fields are written in, their positions in the
// array form a reader also accepts, and the list of tags an unknown tag is
// answered with.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/fleet/vouch.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/msg/control.h"

namespace nimbrel::agent::peer {

// A value in an allocation of its own, copied and compared as the value.
// The large, rarely sent records (vitals, rank assignments) live behind one
// so that every frame does not cost the largest variant's size. A Box always
// holds a value; a moved-from Box may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  // Implicit, so that a frame is built straight from the record it carries.
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> p_;
};

struct PeerFrame {
  // The introduction each side sends first on a link.
  struct Hello {
    std::uint32_t version = 0;  // the protocol version spoken; senders write 1
    std::string name;           // the sender's display name, not cleaned here
    bool can_launch = false;
    std::string accelerator;    // free text; may be empty
    std::string os;                              // absent on the wire: empty
    std::vector<protocol::NodeAddress> addresses;  // absent on the wire: none
    std::optional<std::uint32_t> version_max;    // the highest version understood; none counts as 1
    std::optional<std::vector<protocol::VouchedPeer>> vouched;
    bool operator==(const Hello&) const = default;
  };
  // The pairing ceremony's messages: hexadecimal texts this layer neither
  // makes nor checks.
  struct PairStart {
    std::string message;
    bool operator==(const PairStart&) const = default;
  };
  struct PairAnswer {
    std::string message;
    bool operator==(const PairAnswer&) const = default;
  };
  struct PairConfirm {
    std::string mac;
    bool operator==(const PairConfirm&) const = default;
  };
  struct PairRefused {
    std::string reason;  // for the other side's user
    bool operator==(const PairRefused&) const = default;
  };
  struct PairAccepted {
    std::string public_key;
    bool operator==(const PairAccepted&) const = default;
  };

  // The cluster ceremony: requests from the head, answers from a rank's
  // agent. `epoch` ties the frames of one prepare together, `container`
  // those about one started rank.
  struct PreviewRank {
    Box<cluster::RankAssignment> assignment;
    bool operator==(const PreviewRank&) const = default;
  };
  struct RankPreviewed {
    std::string command;                // one shell-quoted line
    std::vector<std::string> unmapped;  // setting keys the command leaves unapplied
    bool operator==(const RankPreviewed&) const = default;
  };
  struct RankRefused {
    std::string reason;
    bool operator==(const RankRefused&) const = default;
  };
  struct Prepare {
    Box<cluster::RankAssignment> assignment;
    std::string epoch;
    bool operator==(const Prepare&) const = default;
  };
  struct Prepared {
    std::string epoch;
    cluster::PrepareReply reply;  // a refusal travels inside
    bool operator==(const Prepared&) const = default;
  };
  struct Commit {
    std::string epoch;
    bool operator==(const Commit&) const = default;
  };
  struct Committed {
    std::string epoch;
    std::string container;
    bool operator==(const Committed&) const = default;
  };
  struct Aborted {
    std::string epoch;
    bool operator==(const Aborted&) const = default;
  };
  struct Abort {
    std::string epoch;
    bool operator==(const Abort&) const = default;
  };
  struct IsRankAlive {
    std::string container;
    bool operator==(const IsRankAlive&) const = default;
  };
  struct RankLiveness {
    std::string container;
    bool running = false;
    bool operator==(const RankLiveness&) const = default;
  };
  struct StopRank {
    std::string container;
    bool operator==(const StopRank&) const = default;
  };
  struct RankStopped {
    std::string container;
    bool operator==(const RankStopped&) const = default;
  };

  struct Vitals {
    Box<protocol::NodeVitals> vitals;
    bool operator==(const Vitals&) const = default;
  };

  // Control requests for the website: for the receiver itself, or to be
  // relayed by it to `node`; and the answer to either.
  struct ControlTo {
    protocol::NodeId node;
    protocol::msg::ControlReq req;
    bool operator==(const ControlTo&) const = default;
  };
  struct Control {
    protocol::msg::ControlReq req;
    bool operator==(const Control&) const = default;
  };
  struct ControlReply {
    protocol::msg::ControlRep rep;
    bool operator==(const ControlReply&) const = default;
  };

  // `Aborted` stands before `Abort`: the order is the format's.
  using Variant = std::variant<Hello, PairStart, PairAnswer, PairConfirm, PairRefused, PairAccepted, PreviewRank,
                               RankPreviewed, RankRefused, Prepare, Prepared, Commit, Committed, Aborted, Abort,
                               IsRankAlive, RankLiveness, StopRank, RankStopped, Vitals, ControlTo, Control,
                               ControlReply>;
  Variant value;

  // The compact object: "type" first, then every field in declaration
  // order, absent values as null. Never fails.
  std::string encode() const;
  void encode_to(std::string& out) const;

  // One frame from the whole body, or the reader's one error text. Syntax
  // errors and the failures of the tag carry " at line L column C"; field
  // errors carry no position.
  static protocol::json::Read<PeerFrame> decode(std::string_view body);

  // One line: `PairRefused { reason: "key confirmation failed" }`. Stands in
  // the messages about a frame of the wrong kind.
  std::string debug_text() const;

  // The variant's wire tag ("hello") and its name ("Hello").
  std::string_view tag() const;
  std::string_view variant_name() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const PeerFrame&) const = default;
};

}  // namespace nimbrel::agent::peer
