/*
 * Runs the start-up sequence, then the parsed command, which ends the process.
 */
#include <string>
#include <vector>

#include "client/startup.h"

int main(int argc, char** argv) {
  client::startup(argc, argv);
  client::run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
