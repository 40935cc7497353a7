/*
 * Leaves the handle untouched, so libcurl's own trust settings stay in force.
 */
#include "proxydetect/system_roots.h"

namespace proxydetect {

void useSystemRoots(CURL*) {}

}  // namespace proxydetect
