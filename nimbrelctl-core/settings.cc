/*
 * Holds a fixed table of setting keys and answers which of them a client may set, within what
 * bound, and why the others are refused. The table is built at compile time from string literals
 * and static arrays, so the rows and pointers handed out stay valid for the whole run. A check
 * looks up the key, turns the row's BoundSpec into a protocol Bound and lets that judge the value.
 * Client settings go through validate, which refuses unknown and denied keys; command-line
 * overrides go through check_override, which lets both pass.
 */
#include "nimbrelctl-core/settings.h"

#include <array>

namespace nimbrel::core::settings {
namespace {

using protocol::Group;

// Shorthand for a settable row, usable in the constexpr table. Label and help are neighbouring
// arguments of the same type, so swapping them would still compile and only show in what schema()
// sends.
constexpr SchemaRow allowed(std::string_view key, BoundSpec bound, std::optional<std::string_view> unit,
                            Group group, bool advanced, std::string_view label, std::string_view help) {
  return SchemaRow{key, Allowed{bound, unit, group, advanced, label, help}};
}

constexpr SchemaRow denied(std::string_view key, std::string_view reason) { return SchemaRow{key, Denied{reason}}; }

// The variant lists are named arrays because BoundSpec keeps only a span over them; a temporary
// list would leave the rows pointing at dead storage.
constexpr std::string_view kSchedulingPolicy[] = {"fifo", "slai"};
constexpr std::string_view kKvCacheDtype[] = {"bf16", "fp8", "nvfp4", "turbo4", "turbo3", "turbo2", "turbo8", "turbo4k_turbo3v", "turbo4k_turbo8v", "turbo3k_turbo8v", "bf16k_turbo4v", "bf16k_turbo3v", "fp8k_turbo4v", "fp8k_turbo3v", "bf16k_turbo2v", "fp8k_turbo2v"};
// Enum variants are text, so the sizes are spelled as strings. An override holding a number is
// turned into text by check_override before the bound sees it.
constexpr std::string_view kBlockSize[] = {"8", "16", "32", "64"};
constexpr std::string_view kMtpQuantization[] = {"bf16", "fp8", "nvfp4"};
constexpr std::string_view kLmHeadDtype[] = {"default", "bf16", "nvfp4", "fp8"};
constexpr std::string_view kSsmHDtype[] = {"f32", "f16", "f16-pool"};
constexpr std::string_view kMtpGate[] = {"auto", "force"};


// Row order is visible outside: schema() emits the allowed rows as ordered here. Keys must stay
// unique, because lookup stops at the first match and would never reach a second row. The ranges
// serve clients and overrides alike, so narrowing one also narrows what the command line accepts.
// A value in range may still draw a warning: 0.9 lies within the 0.1 to 0.95 of
// gpu_memory_utilization, yet caution() warns above 0.88.
constexpr std::array kRows = {
    allowed("port", BoundSpec::ints(1, 65535), std::nullopt, Group::Server, false, "Port",
            "Port the model server listens on."),
    allowed("tensor_parallel", BoundSpec::ints(1, 8), std::nullopt, Group::Topology, true, "Tensor parallel",
            "Tensor-parallel degree."),
    allowed("ep_size", BoundSpec::ints(1, 8), std::nullopt, Group::Topology, true, "Expert parallel",
            "Expert-parallel degree."),
    allowed("max_batch_size", BoundSpec::ints(1, 256), std::nullopt, Group::Performance, false, "Max batch size",
            "Concurrent sequences decoded together."),
    allowed("max_num_seqs", BoundSpec::ints(1, 256), std::nullopt, Group::Performance, false, "Max sequences",
            "Concurrent sequences admitted."),
    allowed("max_prefill_tokens", BoundSpec::ints(256, 262144), "tokens", Group::Performance, false, "Max prefill tokens",
            "Largest prefill chunk."),
    allowed("max_num_batched_tokens", BoundSpec::ints(256, 262144), "tokens", Group::Performance, true, "Max batched tokens",
            "Alias of max prefill tokens."),
    allowed("scheduling_policy", BoundSpec::one_of(kSchedulingPolicy), std::nullopt, Group::Performance, false, "Scheduling policy",
            "How queued requests are ordered."),
    allowed("tbt_deadline_ms", BoundSpec::ints(1, 10000), "ms", Group::Performance, true, "Time-between-tokens deadline",
            "Latency target the scheduler aims for."),
    allowed("enable_prefix_caching", BoundSpec::toggle(), std::nullopt, Group::Performance, false, "Prefix caching",
            "Reuse KV for shared prompt prefixes."),
    allowed("gpu_memory_utilization", BoundSpec::floats(0.1, 0.95), std::nullopt, Group::MemoryKv, false, "Memory fraction",
            "Share of the memory pool the engine may use."),
    allowed("max_model_len", BoundSpec::ints(256, 262144), "tokens", Group::MemoryKv, false, "Context length",
            "Longest sequence the server will accept."),
    allowed("kv_cache_dtype", BoundSpec::one_of(kKvCacheDtype), std::nullopt, Group::MemoryKv, false, "KV cache dtype",
            "Precision of the key/value cache."),
    allowed("kv_high_precision_layers", BoundSpec::int_or_auto(0, 256), std::nullopt, Group::MemoryKv, true, "High-precision KV layers",
            "Layers kept at higher KV precision."),
    allowed("block_size", BoundSpec::one_of(kBlockSize), "tokens", Group::MemoryKv, true, "KV block size",
            "Paged-attention block size."),
    allowed("oom_guard_mb", BoundSpec::ints(0, 16384), "MB", Group::MemoryKv, true, "OOM guard",
            "Memory held back as headroom."),
    allowed("fp8_kv_calibration_tokens", BoundSpec::ints(0, 65536), "tokens", Group::MemoryKv, true, "FP8 KV calibration",
            "Tokens used to calibrate an FP8 KV cache."),
    allowed("ssm_cache_slots", BoundSpec::ints(0, 4096), std::nullopt, Group::MemoryKv, true, "SSM cache slots",
            "State-space cache slots preallocated."),
    allowed("ssm_checkpoint_interval", BoundSpec::ints(1, 8192), std::nullopt, Group::MemoryKv, true, "SSM checkpoint interval",
            "How often SSM state is checkpointed."),
    allowed("speculative", BoundSpec::toggle(), std::nullopt, Group::Speculative, false, "Speculative decoding",
            "Draft tokens ahead and verify them."),
    allowed("self_speculative", BoundSpec::toggle(), std::nullopt, Group::Speculative, true, "Self-speculative",
            "Draft with the model's own early layers."),
    allowed("ngram_speculative", BoundSpec::toggle(), std::nullopt, Group::Speculative, true, "N-gram speculative",
            "Draft from prompt n-grams."),
    allowed("dflash", BoundSpec::toggle(), std::nullopt, Group::Speculative, true, "DFlash",
            "Enable the DFlash draft path."),
    allowed("num_drafts", BoundSpec::ints(1, 8), std::nullopt, Group::Speculative, false, "Draft tokens",
            "Tokens drafted per verification step."),
    allowed("mtp_quantization", BoundSpec::one_of(kMtpQuantization), std::nullopt, Group::Speculative, false, "MTP precision",
            "Precision of the draft head."),
    allowed("dflash_gamma", BoundSpec::ints(1, 16), std::nullopt, Group::Speculative, true, "DFlash gamma",
            "DFlash draft depth."),
    allowed("dflash_window_size", BoundSpec::ints(1, 8192), std::nullopt, Group::Speculative, true, "DFlash window",
            "DFlash lookahead window."),
    allowed("tool_max_tokens", BoundSpec::ints(64, 65536), "tokens", Group::ToolsChat, true, "Tool call budget",
            "Token budget for a tool call."),
    allowed("disable_tool_grammar", BoundSpec::bool_value(), std::nullopt, Group::ToolsChat, true, "Disable tool grammar",
            "Turn off grammar-constrained tool calls."),
    allowed("disable_thinking", BoundSpec::toggle(), std::nullopt, Group::ToolsChat, false, "Disable thinking",
            "Suppress reasoning output."),
    allowed("max_thinking_budget", BoundSpec::ints(0, 262144), "tokens", Group::ToolsChat, true, "Thinking budget",
            "Cap on reasoning tokens."),
    allowed("lm_head_dtype", BoundSpec::one_of(kLmHeadDtype), std::nullopt, Group::Performance, true, "LM head precision",
            "Precision of the output projection. Recipes pin this for correctness, not speed."),
    allowed("ssm_h_dtype", BoundSpec::one_of(kSsmHDtype), std::nullopt, Group::Performance, true, "SSM state precision",
            "Precision of the recurrent state carried between chunks."),
    allowed("gdn_fused_norm", BoundSpec::bool_value(), std::nullopt, Group::Performance, true, "Fused GDN norm",
            "Fuse the gated-delta-net normalisation into the preceding kernel."),
    allowed("ssm_batched_recurrent", BoundSpec::bool_value(), std::nullopt, Group::Performance, true, "Batched recurrence",
            "Run the recurrent tail batched across sequences rather than one at a time."),
    allowed("ssm_tail_midchunk", BoundSpec::bool_value(), std::nullopt, Group::Performance, true, "Mid-chunk tail",
            "Start the recurrent tail inside a chunk instead of at its boundary."),
    allowed("prefill_varlen_batch", BoundSpec::bool_value(), std::nullopt, Group::Performance, true, "Variable-length prefill",
            "Batch prefills of differing lengths without padding them to match."),
    allowed("mtp_gate", BoundSpec::one_of(kMtpGate), std::nullopt, Group::Speculative, true, "MTP gate",
            "Whether multi-token prediction is used when available, or always."),
    allowed("request_timeout", BoundSpec::ints(0, 86400), "s", Group::Server, true, "Request timeout",
            "How long a single request may run before it is cut. 0 disables the deadline."),
    denied("host", "the bind address is a network-exposure decision the agent owns, not a client"),
    denied("served_model_name", "an unbounded name with no operational value; the only free string in the table"),
    denied("mtp_vocab", "couples to the checkpoint's draft-head artifact; changing it changes what loads"),
    denied("draft_model", "loads a second set of weights of the sender's choosing"),
    denied("tool_call_parser", "model-coupled correctness pin; changing it away from the recipe can only break tool calls"),
    denied("model_from_path", "a filesystem path that changes which weights load — the exact vector this project exists to close"),
    denied("cache_dir", "a host path controlling where weights are read and written"),
    denied("gpu_ordinal", "host hardware selection, not a property of the deployment"),
    denied("api_key", "a credential must not travel from a page into a command line, where `docker inspect` can read it"),
    denied("require_auth", "letting a client turn authentication off is a downgrade attack"),
    denied("high_speed_swap", "unusable without a swap directory, which is a host path"),
    denied("high_speed_swap_dir", "a host path the engine writes to"),
    denied("high_speed_swap_gb", "part of the swap family, which is denied as a group"),
    denied("high_speed_swap_resident_blocks", "part of the swap family, which is denied as a group"),
    denied("high_speed_swap_rank", "part of the swap family, which is denied as a group"),
    denied("high_speed_swap_qd", "part of the swap family, which is denied as a group"),
    denied("high_speed_swap_cache_blocks_per_seq", "part of the swap family, which is denied as a group"),
    denied("video_allow_ffmpeg", "spawns an external decoder process; a recipe may enable that, a client may not"),
};
// That is 39 allowed and 18 denied rows, counts the header states as well. Adding or removing a
// row stops the build until the total is changed; a duplicate key or a row turned from allowed to
// denied goes unnoticed.
static_assert(kRows.size() == 57);

}  // namespace

// Reads only the fields that belong to the kind, so the zeros the factories put in the others
// don't matter. An enum's views are copied into owned strings on each call, which makes the Bound
// independent of the arrays above.
protocol::Bound BoundSpec::bound() const {
  switch (kind) {
    case Kind::Int:
      return protocol::Bound::Int{min, max};
    case Kind::Float:
      return protocol::Bound::Float{float_min, float_max};
    case Kind::Enum:
      return protocol::Bound::Enum{std::vector<std::string>(variants.begin(), variants.end())};
    case Kind::Toggle:
      return protocol::Bound::Toggle{};
    case Kind::BoolValue:
      return protocol::Bound::BoolValue{};
    // Leaves the switch for the return below it, which gives every path a result. With no default
    // here, a Kind added without its own case would also come out as IntOrAuto.
    case Kind::IntOrAuto:
      break;
  }
  return protocol::Bound::IntOrAuto{min, max};
}

std::span<const SchemaRow> rows() { return kRows; }

// Scans the table from the top, which is cheap for 57 rows. The comparison is exact, so "Port"
// doesn't find port. The pointer refers into the table itself and must not be freed.
const SchemaRow* lookup(std::string_view key) {
  for (const SchemaRow& row : kRows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::vector<protocol::SettingSpec> schema() {
  std::vector<protocol::SettingSpec> out;
  for (const SchemaRow& row : kRows) {
    // Null marks a denied row; skipping it keeps refused keys out of the list.
    const Allowed* a = row.allowed();
    if (!a) continue;
    std::optional<std::string> unit;
    // A missing unit stays missing rather than becoming an empty string, so a reader can tell a
    // bare number such as port from one measured in tokens.
    if (a->unit) unit = std::string(*a->unit);
    // The fields are filled by position, so this order has to follow the declaration of
    // SettingSpec. The closing false is what leaves the entry unlocked.
    out.push_back(protocol::SettingSpec{std::string(row.key), a->bound.bound(), std::string(a->label),
                                        std::string(a->help), std::move(unit), a->group, a->advanced, false});
  }
  return out;
}

// Visits the held alternative and builds the other type from it. The lambda is generic, so a case
// added to ScalarValue that SettingValue can't be built from fails to compile.
protocol::SettingValue to_setting_value(const ScalarValue& value) {
  return std::visit([](const auto& v) { return protocol::SettingValue(v); }, value.value);
}

ScalarValue to_scalar(const protocol::SettingValue& value) {
  return std::visit([](const auto& v) { return ScalarValue{v}; }, value.storage());
}

// All or nothing: the loop runs to the end so that the client learns of all problems at once, but
// a single error discards the accepted values. A valid port sent together with host gives one
// Denied error and no port. Empty settings succeed with an empty map.
std::expected<ScalarMap, std::vector<protocol::SettingError>> validate(const protocol::SettingsMap& settings) {
  ScalarMap accepted;
  std::vector<protocol::SettingError> errors;
  for (const auto& [key, value] : settings) {
    const SchemaRow* row = lookup(key);
    // The tests depend on their order: lookup may give null, and allowed() may be dereferenced
    // only once denied() has returned null.
    if (!row) {
      errors.emplace_back(protocol::SettingError::UnknownKey{key});
    } else if (const Denied* d = row->denied()) {
      errors.emplace_back(protocol::SettingError::Denied{key, std::string(d->reason)});
    } else if (auto checked = row->allowed()->bound.bound().check(key, value)) {
      // Stores what the bound returned, not what the client sent, so later steps see the
      // normalised value.
      accepted.insert_or_assign(key, to_scalar(*checked));
    } else {
      errors.push_back(std::move(checked.error()));
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return accepted;
}

// The value is first brought to the shape its bound expects, then judged. The result is only pass
// or fail; the converted value is not handed back.
std::expected<void, protocol::SettingError> check_override(std::string_view key, const ScalarValue& value) {
  const SchemaRow* row = lookup(key);
  // The null test has to come before denied() is called on the row. An override of cache_dir,
  // which clients are denied, passes here without a look at its value.
  if (!row || row->denied()) return {};
  const BoundSpec& spec = row->allowed()->bound;
  protocol::SettingValue given;
  switch (spec.kind) {
    case BoundSpec::Kind::Toggle:
    case BoundSpec::Kind::BoolValue:
      given = protocol::SettingValue(value.truthy());
      break;
    case BoundSpec::Kind::Enum:
      // Lets a numeric override match a textual variant: block_size given as the integer 32 is
      // checked as "32".
      given = protocol::SettingValue(value.render());
      break;
    default:
      // Int, Float and IntOrAuto keep the type the override was given, and the bound decides
      // whether it will do.
      given = to_setting_value(value);
      break;
  }
  auto checked = spec.bound().check(key, given);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace nimbrel::core::settings
