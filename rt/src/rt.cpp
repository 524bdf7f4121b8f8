// Compiles every public header once on its own.
#include "vorna/rt/rt.hpp"
