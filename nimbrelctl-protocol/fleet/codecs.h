#pragma once
// The codecs of the fleet records, for the field tables that nest them: the
// records' own JSON forms, readers and renderings (fleet.h, fleet/node.h).
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/json/codec.h"

namespace nimbrel::protocol::json::codec {

using NodeIdC = Via<NodeId, &read_node_id>;
using DisplayNameC = Via<DisplayName, &read_display_name>;
using LinkClassC = Via<LinkClass, &read_link_class>;
using NodeAddressC = Via<NodeAddress, &read_node_address>;
using MetricC = Via<Metric, &read_metric>;
using NodeVitalsC = Via<NodeVitals, &read_node_vitals>;

// Only ever written.
using PairingStateC = Via<PairingState>;
using LaunchabilityC = Via<Launchability>;
using AlertKindC = Via<AlertKind>;
using SeverityC = Via<Severity>;
using NodeAlertC = Via<NodeAlert>;
using NodeDescriptorC = Via<NodeDescriptor>;

}  // namespace nimbrel::protocol::json::codec
