#pragma once
// The codecs of the values messages nest: the protocol records (node ids,
// recipe ids, settings, fleet records), whose JSON forms, texts and
// renderings are the records' own, and the message records of this folder
// that travel inside other messages.
#include "nimbrelctl-protocol/fleet/codecs.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/records.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::json::codec {

using RecipeIdC = Via<RecipeId, &read_recipe_id>;
using SettingsMapC = Via<SettingsMap, &read_settings_map>;
using SettingErrorC = Via<SettingError, &read_setting_error>;

// Only ever written.
using SettingSpecC = Via<SettingSpec>;

using AgentErrorC = Via<msg::AgentError, &msg::read_agent_error>;
using RecipeInfoC = Via<msg::RecipeInfo, &msg::read_recipe_info>;
using LaunchReadingC = Via<msg::LaunchReading, &msg::read_launch_reading>;
using RunningLaunchC = Via<msg::RunningLaunch, &msg::read_running_launch>;

// The request id that a request carries and its answers echo.
template <class V>
constexpr auto id_field = field<&V::id, U32>("id");

}  // namespace nimbrel::protocol::json::codec
