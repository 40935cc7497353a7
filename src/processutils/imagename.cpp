/*
 * Cuts a program path down to its image name, at the last separator of the platform concerned.
 */
#include "processutils/processutils.h"

namespace processutils {

namespace {

std::string lastPiece(std::string_view name, char separator) {
  auto cut = name.rfind(separator);
  // A name ending in the separator gives an empty piece, which imageName turns into ".exe".
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

}  // namespace

std::string imageName(std::string_view name) {
  std::string image = lastPiece(name, '\\');
  if (!image.ends_with(".exe")) image += ".exe";
  return image;
}

std::string linuxImageName(std::string_view name) { return lastPiece(name, '/'); }

}  // namespace processutils
