/*
 * Checks that AlertBoard works out what was raised, changed or cleared by comparing each new set
 * of alerts with the one it held, and that LocalFleet puts the board's alerts on its rows. The
 * fleet and the test share one board, so what is shown on it appears in the next listing. A last
 * test covers looking up a pin.
 */
#include "nimbrelctl-agent/fleet/alerts.h"

#include <gtest/gtest.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "tests/nimbrelctl-agent/fleet/fleet_fixture.h"

namespace nimbrel::agent::fleet {
namespace {

using namespace testing;
using protocol::AlertKind;
using protocol::NodeAlert;
using protocol::Severity;
using protocol::msg::FleetEvent;

NodeAlert lost(std::string detail) { return NodeAlert{AlertKind::PeerLost, Severity::Critical, std::move(detail)}; }

// An alert stays on its row, and the website hears of it once when it is
// raised, again only when its text changes, and once when it is cleared.
TEST(AlertBoard, TellsEachChangeOnceAndKeepsOtherKindsApart) {
  std::vector<FleetEvent> told;
  AlertBoard board([&](FleetEvent e) { told.push_back(std::move(e)); });
  const NodeAlert disk{AlertKind::DiskLow, Severity::Warning, "disk"};

  // Each call gives the full set for its kind, so a machine left out is cleared. The third call
  // repeats node 1 word for word and tells nothing of it; the fourth leaves it out, which clears
  // its PeerLost alert but not its DiskLow one.
  board.show(AlertKind::PeerLost, {{node(1), lost("a")}, {node(2), lost("b")}});
  board.show(AlertKind::DiskLow, {{node(1), disk}});
  board.show(AlertKind::PeerLost, {{node(1), lost("a")}, {node(2), lost("b, changed")}});
  board.show(AlertKind::PeerLost, {{node(2), lost("b, changed")}});
  EXPECT_EQ(told, (std::vector<FleetEvent>{
                      FleetEvent{FleetEvent::AlertRaised{node(1), lost("a")}},
                      FleetEvent{FleetEvent::AlertRaised{node(2), lost("b")}},
                      FleetEvent{FleetEvent::AlertRaised{node(1), disk}},
                      FleetEvent{FleetEvent::AlertRaised{node(2), lost("b, changed")}},
                      FleetEvent{FleetEvent::AlertCleared{node(1), AlertKind::PeerLost}},
                  }));
  EXPECT_EQ(board.snapshot(), (std::map<protocol::NodeId, std::vector<NodeAlert>>{{node(1), {disk}},
                                                                                  {node(2), {lost("b, changed")}}}));
}

TEST(AlertBoard, TheListingShowsTheAlertsOnTheirRowsThisMachinesToo) {
  Fleet f;
  f.pin(node(7), "pinned", "10.0.0.9");
  auto board = std::make_shared<AlertBoard>();
  // This moves the fleet out of the fixture, so f.fleet must not be used from here on. f itself
  // has to stay, because the pins are kept in its folder.
  LocalFleet fleet = std::move(f.fleet).with_alerts(board);
  board->show(AlertKind::PeerLost, {{node(7), lost("far")}, {fleet.self_id(), lost("here")}});
  auto rows = fleet.nodes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].alerts, std::vector<NodeAlert>{lost("here")});
  EXPECT_EQ(rows[1].alerts, std::vector<NodeAlert>{lost("far")});
  EXPECT_EQ(fleet.node_row(fleet.self_id())->alerts, std::vector<NodeAlert>{lost("here")});
  EXPECT_EQ(fleet.node_row(node(7))->alerts, std::vector<NodeAlert>{lost("far")});
  board->show(AlertKind::PeerLost, {});
  EXPECT_TRUE(fleet.nodes()[1].alerts.empty());
}

// Read afresh each time: the command line may remove a pin while the agent
// runs.
TEST(Pinned, ReadsThePinsEachTimeAndSaysWhenItCannot) {
  Fleet f;
  f.pin(node(7));
  EXPECT_EQ(f.fleet.pinned(node(7)), true);
  EXPECT_EQ(f.fleet.pinned(node(8)), false);
  ASSERT_TRUE(f.store.remove(node(7)));
  EXPECT_EQ(f.fleet.pinned(node(7)), false);
  f.break_pins();
  // False here means there is no answer, because the pins cannot be read; the false above is an
  // answer of no.
  EXPECT_FALSE(f.fleet.pinned(node(7)));
}

}  // namespace
}  // namespace nimbrel::agent::fleet
