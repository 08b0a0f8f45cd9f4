// The orchestrators of a research run under one include.
#pragma once

#include "velmora/orchestrators/base.h"
#include "velmora/orchestrators/loop.h"
#include "velmora/orchestrators/pipeline.h"
#include "velmora/orchestrators/swarm.h"
