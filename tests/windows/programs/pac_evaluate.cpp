// pac-evaluate SCRIPT URL HOST OUT: evaluates the PAC script in the file
// SCRIPT for URL and HOST with the program's engine and writes to the file
// OUT "answer", "load error" or "call error", a line end, then the text. A
// file, not standard output: the Windows runtime would change its line ends.

#include <fstream>
#include <iterator>
#include <string>

#include "proxydetect/detection.h"

int main(int argc, char** argv) {
  if (argc != 5) return 1;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto evaluation = proxydetect::evaluatePac(script, argv[2], argv[3]);
  std::ofstream out(argv[4], std::ios::binary);
  if (evaluation.loadError) {
    out << "load error\n" << *evaluation.loadError;
  } else if (evaluation.callError) {
    out << "call error\n" << *evaluation.callError;
  } else {
    out << "answer\n" << evaluation.answer;
  }
  return out ? 0 : 1;
}
