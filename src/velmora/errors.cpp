// The error classes live in their header; this unit gives the module its library.
#include "velmora/errors.h"
