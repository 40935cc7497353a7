#include <string>
#include <vector>

#include "client/startup.h"
#include "common/memory_copies.h"
#include "common/standard_streams.h"

int main(int argc, char** argv) {
  common::keepStandardStreamsOpen();
  common::tuneMemoryCopies(argv);
  client::startup(argc, argv);
  client::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
