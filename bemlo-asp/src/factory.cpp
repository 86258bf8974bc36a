// The plug-in's one exported symbol, the factory the bundle's property list names. Only the bundle
// compiles this source, so tests can link the driver and define factories of their own.
#include "bemlo_asp/lib.hpp"
#include "kelvat_aspl/raw.hpp"

KELVAT_ASPL_DRIVER_FACTORY(bemlo_asp::__kelvat_aspl_create)
