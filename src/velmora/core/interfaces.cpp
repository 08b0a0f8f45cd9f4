// The interface classes live in their header; this unit gives the module its library.
#include "velmora/core/interfaces.h"
