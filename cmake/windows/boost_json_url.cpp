// Boost.JSON and Boost.URL in header-only mode: their compiled parts, built
// once here for the Windows program, which links no Boost library.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
