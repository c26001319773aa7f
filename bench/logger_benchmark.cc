// Logger hot paths: a JSON record with six context fields written to a file, and a debug
// line that the level turns away.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logger/context_values.h"
#include "logger/logger.h"

namespace {

// The process id in the name keeps benchmark processes running at the same time from writing to
// one file.
std::string LogPath() {
  return "/tmp/mqtt-driver-bench-" + std::to_string(getpid()) + ".log";
}

logger::Logger ContextLogger() {
  // Each step wraps the context before it, so the last one carries the table, group and error
  // values together.
  logger::Context ctx =
      logger::NewTDMContext(logger::Context(), "table-01", "device-000123", "执行指令");
  ctx = logger::NewGroupContext(ctx, "group-a");
  ctx = logger::NewErrorContext(
      ctx, logger::NewErrorFocusNotice("检查设备网络", errors::New("connection refused")));
  return logger::WithContext(ctx);
}

void BM_JsonRecordSixFieldsToFile(benchmark::State& state) {
  std::string path = LogPath();
  logger::Config c;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = path;
  c.RotationSize = 1024;
  c.Syslog = {"p1-s1-d1", "p1"};
  logger::InitLogger(c);
  logger::Logger lg = ContextLogger();
  int64_t i = 0;
  // The counter makes every message differ: the first record ends in 1, the next in 2.
  for (auto _ : state) lg.Infof("写数据点: 发送实时数据失败, 序号=%d", ++i);
  std::remove(path.c_str());
}
BENCHMARK(BM_JsonRecordSixFieldsToFile);

void BM_DisabledDebugLine(benchmark::State& state) {
  logger::Config c;
  c.Format = "json";
  c.Output = "stdout";
  // Info ranks above debug, so the Debugf calls below are turned away.
  c.Level = logger::InfoLevel;
  logger::InitLogger(c);
  logger::Logger lg = ContextLogger();
  int64_t i = 0;
  for (auto _ : state) {
    // The argument is still evaluated for a line that is turned away, so the increment belongs to
    // the measured cost.
    lg.Debugf("解析: 值=%d", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugLine);

void BM_DisabledDebugLinePackageLevel(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    // The free function instead of a derived logger; message and counter match
    // BM_DisabledDebugLine, so the two can be compared.
    logger::Debugf("解析: 值=%d", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugLinePackageLevel);

void BM_DeriveLoggerFromContext(benchmark::State& state) {
  // Built once outside the loop, which leaves only WithContext to be timed.
  logger::Context ctx = logger::NewTDMContext(logger::Context(), "t", "d", "m");
  for (auto _ : state) benchmark::DoNotOptimize(logger::WithContext(ctx));
}
BENCHMARK(BM_DeriveLoggerFromContext);

}  // namespace
