// fuzz-links: quillary_nodeprog
// The node program's command line, NodeOptions::parse, on the arguments the input spells.
// Properties: a refusal always says why; an accepted line keeps every documented range, and
// the zone lag and jitter margin cut by NodeBudget fit the 650 ms playout budget.
//
// Input: the arguments, separated by NUL bytes (without the program name).
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "nodeprog/NodeOptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.push_back(in.text(0));

  std::string error;
  const auto options = NodeOptions::parse(args, &error);
  if (!options) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  if (options->help) return 0;
  FUZZ_CHECK(options->playoutMs >= 40 && options->playoutMs <= NodeOptions::kBudgetMs);
  FUZZ_CHECK(options->channels >= 1 && options->channels <= 6);
  FUZZ_CHECK(options->dropEvery == 0 || options->dropEvery >= 2);
  FUZZ_CHECK(options->pipelineMs >= 0 && options->pipelineMs < options->playoutMs);
  const auto budget = NodeBudget::cut(options->zoneLagMs, options->jitterMs, options->playoutMs);
  FUZZ_CHECK(budget.zoneLagMs >= 0 && budget.jitterMs >= 0);
  FUZZ_CHECK(budget.zoneLagMs + budget.jitterMs + options->playoutMs <= NodeOptions::kBudgetMs);
  return 0;
}
