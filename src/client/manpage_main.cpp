// vantrel-manpage <summary> <description file> <date> <output>: writes the
// manual page; a build tool, never installed.

#include <fstream>
#include <iostream>
#include <sstream>

#include "client/commandline.h"
#include "client/manpage.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vantrel-manpage <summary> <description file> <date> <output>\n";
    return 2;
  }
  std::ifstream descriptionFile(argv[2]);
  std::ostringstream description;
  description << descriptionFile.rdbuf();
  client::defineCommandLine("vantrel-connect");
  std::ofstream out(argv[4], std::ios::binary);
  out << client::manPage(argv[1], description.str(), argv[3]);
  out.close();
  if (!descriptionFile || !out) {
    std::cerr << "vantrel-manpage: cannot read " << argv[2] << " or write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
