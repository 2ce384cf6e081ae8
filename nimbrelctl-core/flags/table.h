#pragma once
// The engine flag table: which command-line flag of the Nimbrel inference
// engine each recipe setting key becomes. Its order is significant: flags are
// rendered in it, alias conflicts are found in it, and a flag spelling maps to
// the first row that matches.
#include <array>
#include <string_view>

namespace nimbrel::core::flags {

enum class FlagKind {
  Value,   // the flag, then the value as a separate argument
  Switch,  // the flag alone, only when the value counts as true
};

struct FlagRow {
  std::string_view key;
  std::string_view flag;  // with its leading "--"
  FlagKind kind;
};

// Every key occurs once. Every flag occurs once except --max-prefill-tokens,
// which `max_num_batched_tokens` and `max_prefill_tokens` share: they are
// aliases, and settings that set both are refused.
inline constexpr std::array<FlagRow, 57> NIMBREL_FLAGS = {{
    {"port", "--port", FlagKind::Value},
    {"host", "--host", FlagKind::Value},
    {"tensor_parallel", "--tp-size", FlagKind::Value},
    {"gpu_memory_utilization", "--gpu-memory-utilization", FlagKind::Value},
    {"max_model_len", "--max-seq-len", FlagKind::Value},
    {"max_num_seqs", "--max-num-seqs", FlagKind::Value},
    {"max_num_batched_tokens", "--max-prefill-tokens", FlagKind::Value},
    {"served_model_name", "--model-name", FlagKind::Value},
    {"kv_cache_dtype", "--kv-cache-dtype", FlagKind::Value},
    {"ep_size", "--ep-size", FlagKind::Value},
    {"max_batch_size", "--max-batch-size", FlagKind::Value},
    {"block_size", "--block-size", FlagKind::Value},
    {"kv_high_precision_layers", "--kv-high-precision-layers", FlagKind::Value},
    {"tool_call_parser", "--tool-call-parser", FlagKind::Value},
    {"tool_max_tokens", "--tool-max-tokens", FlagKind::Value},
    {"disable_tool_grammar", "--disable-tool-grammar", FlagKind::Value},
    {"fp8_kv_calibration_tokens", "--fp8-kv-calibration-tokens", FlagKind::Value},
    {"scheduling_policy", "--scheduling-policy", FlagKind::Value},
    {"tbt_deadline_ms", "--tbt-deadline-ms", FlagKind::Value},
    {"max_prefill_tokens", "--max-prefill-tokens", FlagKind::Value},
    {"oom_guard_mb", "--oom-guard-mb", FlagKind::Value},
    {"ssm_cache_slots", "--ssm-cache-slots", FlagKind::Value},
    {"ssm_checkpoint_interval", "--ssm-checkpoint-interval", FlagKind::Value},
    {"mtp_quantization", "--mtp-quantization", FlagKind::Value},
    {"mtp_vocab", "--mtp-vocab", FlagKind::Value},
    {"num_drafts", "--num-drafts", FlagKind::Value},
    {"draft_model", "--draft-model", FlagKind::Value},
    {"dflash_gamma", "--dflash-gamma", FlagKind::Value},
    {"dflash_window_size", "--dflash-window-size", FlagKind::Value},
    {"max_thinking_budget", "--max-thinking-budget", FlagKind::Value},
    {"model_from_path", "--model-from-path", FlagKind::Value},
    {"cache_dir", "--cache-dir", FlagKind::Value},
    {"gpu_ordinal", "--gpu-ordinal", FlagKind::Value},
    {"high_speed_swap_dir", "--high-speed-swap-dir", FlagKind::Value},
    {"high_speed_swap_gb", "--high-speed-swap-gb", FlagKind::Value},
    {"high_speed_swap_resident_blocks", "--high-speed-swap-resident-blocks", FlagKind::Value},
    {"high_speed_swap_rank", "--high-speed-swap-rank", FlagKind::Value},
    {"high_speed_swap_qd", "--high-speed-swap-qd", FlagKind::Value},
    {"high_speed_swap_cache_blocks_per_seq", "--high-speed-swap-cache-blocks-per-seq", FlagKind::Value},
    {"enable_prefix_caching", "--enable-prefix-caching", FlagKind::Switch},
    {"speculative", "--speculative", FlagKind::Switch},
    {"self_speculative", "--self-speculative", FlagKind::Switch},
    {"ngram_speculative", "--ngram-speculative", FlagKind::Switch},
    {"dflash", "--dflash", FlagKind::Switch},
    {"disable_thinking", "--disable-thinking", FlagKind::Switch},
    {"high_speed_swap", "--high-speed-swap", FlagKind::Switch},
    {"require_auth", "--require-auth", FlagKind::Switch},
    {"api_key", "--auth-token", FlagKind::Value},
    {"lm_head_dtype", "--lm-head-dtype", FlagKind::Value},
    {"ssm_h_dtype", "--ssm-h-dtype", FlagKind::Value},
    {"gdn_fused_norm", "--gdn-fused-norm", FlagKind::Value},
    {"ssm_batched_recurrent", "--ssm-batched-recurrent", FlagKind::Value},
    {"ssm_tail_midchunk", "--ssm-tail-midchunk", FlagKind::Value},
    {"mtp_gate", "--mtp-gate", FlagKind::Value},
    {"prefill_varlen_batch", "--prefill-varlen-batch", FlagKind::Value},
    {"request_timeout", "--request-timeout", FlagKind::Value},
    {"video_allow_ffmpeg", "--video-allow-ffmpeg", FlagKind::Switch},
}};

}  // namespace nimbrel::core::flags
