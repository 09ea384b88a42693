// One command line through the interpreter: plain, with variables expanded, and as a JSON request.
#include <benchmark/benchmark.h>

#include "cli/interpreter.h"

namespace {

using qarvo::cli::Context;

// Every case starts from this context: logged-in rights, a three-line text variable "v" and the
// integer variable "n" that the expanded line reads back. The setter results are discarded, so a
// failed set shows up only as a different command result.
std::unique_ptr<Context> bench_context() {
  auto ctx = qarvo::cli::create_plain_context();
  ctx->rights = qarvo::cli::kRightLoggedIn;
  (void)qarvo::cli::var_set_text(*ctx, "v", "alpha\nbeta\ngamma");
  (void)qarvo::cli::var_set_integer(*ctx, "n", 42);
  return ctx;
}

void BM_PlainLine(benchmark::State& state) {
  auto ctx = bench_context();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qarvo::cli::run_line(*ctx, "cmd argtest alpha \"beta gamma\" 42"));
    // Output is cleared after every run so the buffer stays small and each iteration formats into
    // the same empty state rather than an ever longer reply.
    ctx->clear_output();
  }
}
BENCHMARK(BM_PlainLine);

void BM_ExpandedLine(benchmark::State& state) {
  auto ctx = bench_context();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qarvo::cli::run_line(*ctx, "cmd argtest @@v:1@@ \"@@v:2@@ @@v:3@@\" $n$"));
    ctx->clear_output();
  }
}
BENCHMARK(BM_ExpandedLine);

void BM_JsonRequest(benchmark::State& state) {
  auto ctx = bench_context();
  // With json_mode set, the line is read as a JSON request whose "cmd" array carries the same
  // command text as the plain case, with its inner quotes escaped.
  ctx->json_mode = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qarvo::cli::run_line(*ctx, "{\"id\":1,\"cmd\":[\"cmd argtest alpha \\\"beta gamma\\\" 42\"]}"));
    ctx->clear_output();
  }
}
BENCHMARK(BM_JsonRequest);

void BM_LargeOutput(benchmark::State& state) {
  auto ctx = bench_context();
  for (auto _ : state) {
    // Ten thousand formatted appends per iteration; only the final output size is kept alive, so
    // the cost measured is formatting and buffer growth.
    for (int i = 0; i < 10000; ++i) ctx->data("line %d of a longer reply text\n", i);
    benchmark::DoNotOptimize(ctx->output().size());
    ctx->clear_output();
  }
}
BENCHMARK(BM_LargeOutput);

}  // namespace
