// Boost.JSON's implementation, compiled with the fuzz targets' instrumentation.
#include <boost/json/src.hpp>
