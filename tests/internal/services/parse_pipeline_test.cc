// Every message a table's pipeline takes in is accounted for: parsed, or counted with the reason
// it never was.
#include "internal/services/parse_pipeline.h"

#include <gtest/gtest.h>

#include "fixtures/process.h"
#include "utils/fair_executor.h"

namespace internal::services {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<TableCore> Core(const std::string& script, utils::FairExecutor* parse) {
  model::Table table;
  table.Id = "t1";
  table.Device.Settings.Javascript = script;
  table.Devices.resize(1);
  table.Devices[0].Id = "d1";
  TableEnv env;
  env.parse = parse;
  return std::make_shared<TableCore>(logger::Context(), logger::Context(), table, env);
}

std::uint64_t Unparsed(const TableCore& core, UnparsedReason reason) {
  return core.metrics.unparsed[static_cast<int>(reason)]->Value();
}

TEST(ParsePipeline, MessagesStillQueuedAtTheStopAreCounted) {
  auto core = Core("function ParseHandle() { return []; }", nullptr);
  const std::uint64_t before = Unparsed(*core, UnparsedReason::kStopped);
  ParsePipeline pipeline(core);
  pipeline.Start(nullptr);  // no parse executor: nothing takes the messages
  for (int i = 0; i < 3; ++i) pipeline.Put("d/1", "{}");
  pipeline.Stop();
  EXPECT_EQ(Unparsed(*core, UnparsedReason::kStopped) - before, 3u);
}

TEST(ParsePipeline, AMessageThatFindsNoVmIsCounted) {
  utils::FairExecutor parse(1, "parse-test");
  // A script that does not compile: no VM of the table can be made.
  auto core = Core("function ParseHandle( {", &parse);
  const std::uint64_t before = Unparsed(*core, UnparsedReason::kNoVm);
  const std::uint64_t stopped = Unparsed(*core, UnparsedReason::kStopped);
  ParsePipeline pipeline(core);
  pipeline.Start(nullptr);
  for (int i = 0; i < 2; ++i) pipeline.Put("d/1", "{}");
  EXPECT_TRUE(fixtures::Process::WaitFor(
      [&] { return Unparsed(*core, UnparsedReason::kNoVm) - before == 2; }, 10s));
  pipeline.Stop();
  EXPECT_EQ(Unparsed(*core, UnparsedReason::kStopped), stopped);
}

}  // namespace
}  // namespace internal::services
