// End-to-end: the built binary on archives made in code, compared byte for byte on standard
// output, standard error and the exit status.
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/zip_writer.h"

namespace {

using testing_run::kFailure;
using testing_run::Outcome;
using testing_run::run;

void expect_failure(const Outcome& outcome) {
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kFailure);
  EXPECT_EQ(outcome.status, 1);
}

TEST(ArgumentRule, AnythingButOneArgumentFails) {
  const std::string archive = testing_run::write_file(testing_run::temp_dir(), "a.ipa", "x");
  const std::vector<std::vector<std::string>> cases = {
      {}, {archive, archive}, {archive, "extra", "more"}, {""}, {"-h"}, {"--help"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.size());
    expect_failure(run(arguments));
  }
}

}  // namespace
