#include <string>
#include <vector>

#include "client/startup.h"
#include "common/memory_copies.h"
#include "common/program_arguments.h"
#include "common/standard_streams.h"

int main(int argc, char** argv) {
  common::keepStandardStreamsOpen();
  common::tuneMemoryCopies(argv);
  const std::vector<std::string> arguments = common::programArguments(argc, argv);
  client::startup(arguments);
  client::run(std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()));
}
