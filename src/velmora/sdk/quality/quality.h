// The quality judgement of a research run under one include.
#pragma once

#include "velmora/sdk/quality/scoring.h"
